#include "linux/mount_nfs/mount_nfs_readahead.h"

#include <algorithm>

namespace mount_nfs {

ReadAhead::~ReadAhead() {
  std::lock_guard lock(mu_);
  while (!chunks_.empty()) drop(chunks_.begin());
}

bool ReadAhead::usable(const Chunk& c) const {
  if (c.failed) return false;
  if (!c.done) return true;
  // A short answer is only whole when it ends the file, and that end holds
  // only while nothing has been written since it was asked for.
  if (c.data.size() < kChunk) return c.eof && c.epoch == epoch_;
  return true;
}

void ReadAhead::drop(std::map<uint64_t, ChunkRef>::iterator it) {
  Chunk& c = *it->second;
  if (!c.done) {
    // Its READ is still out: whatever it brings is thrown away.
    c.done = true;
    c.failed = true;
    done_cv_.notify_all();
  }
  budget_.left.fetch_add(int64_t(kChunk));
  chunks_.erase(it);
}

ReadAhead::Plan ReadAhead::plan(uint64_t offset, uint64_t size) {
  Plan p;
  if (size == 0) return p;
  const uint64_t end = offset + size;
  std::lock_guard lock(mu_);
  Stream* s = nullptr;
  for (Stream& t : streams_)
    if (!s && offset <= t.next + kNear && offset + kNear >= t.next) s = &t;
  if (s) {
    ++s->run;
    s->next = std::max(s->next, end);
  } else {
    s = &*std::min_element(std::begin(streams_), std::end(streams_),
                           [](const Stream& a, const Stream& b) { return a.used < b.used; });
    *s = {end, 1, 0};
  }
  s->used = ++reads_;
  const bool streaming = s->run >= 3;

  auto reserve = [&] {
    if (budget_.left.fetch_sub(int64_t(kChunk)) >= int64_t(kChunk)) return true;
    budget_.left.fetch_add(int64_t(kChunk));
    return false;
  };
  // Room for one more chunk: a full file gives up the finished chunk that
  // readers have used least recently (parts of a chunk that no reader
  // wants, such as what a file system keeps between a file's extents, keep
  // it from being handed out whole), outside this read.
  auto room = [&] {
    if (chunks_.size() >= kMaxChunks) {
      auto victim = chunks_.end();
      for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
        const Chunk& c = *it->second;
        if (!c.done || (c.offset + kChunk > offset && c.offset < end)) continue;
        if (victim == chunks_.end() || c.used < victim->second->used) victim = it;
      }
      if (victim == chunks_.end()) return false;
      drop(victim);
    }
    return reserve();
  };

  const uint64_t first = offset / kChunk * kChunk, last = (end - 1) / kChunk * kChunk;
  bool covered = true, seen_end = false;
  for (uint64_t o = first; o <= last; o += kChunk) {
    auto it = chunks_.find(o);
    if (it != chunks_.end() && !usable(*it->second)) {
      drop(it);
      it = chunks_.end();
    }
    if (it == chunks_.end()) {
      covered = false;
      continue;
    }
    if (it->second->done && it->second->eof) seen_end = true;
  }
  if (!covered && !streaming) return p;
  for (uint64_t o = first; o <= last; o += kChunk) {
    auto it = chunks_.find(o);
    if (it == chunks_.end()) {
      if (!room()) {
        // No memory for it: the reader goes to the server itself, and
        // what it asked ahead for so far stays useful; what this read
        // would have fetched itself goes again.
        for (const auto& c : p.fetch_now) drop(chunks_.find(c->offset));
        p.cover.clear();
        p.fetch_now.clear();
        return p;
      }
      auto c = std::make_shared<Chunk>(o, epoch_);
      it = chunks_.emplace(o, c).first;
      p.fetch_now.push_back(c);
    }
    it->second->used = reads_;
    p.cover.push_back(it->second);
  }
  if (!streaming || seen_end) return p;
  for (uint64_t o = last + kChunk, k = 0; k < kAhead; ++k, o += kChunk) {
    auto before = chunks_.find(o - kChunk);
    if (before != chunks_.end() && before->second->done && before->second->eof) break;
    if (chunks_.contains(o)) continue;
    if (!room()) break;
    auto c = std::make_shared<Chunk>(o, epoch_);
    c->used = reads_;
    chunks_.emplace(o, c);
    p.ahead.push_back(std::move(c));
  }
  return p;
}

void ReadAhead::complete(const ChunkRef& c, bool ok, std::vector<uint8_t> data, bool eof) {
  std::lock_guard lock(mu_);
  if (c->done) return;  // dropped while its READ was out
  c->done = true;
  c->failed = !ok || data.size() > kChunk;
  c->data = std::move(data);
  c->eof = eof;
  if (!usable(*c)) {
    auto it = chunks_.find(c->offset);
    if (it != chunks_.end() && it->second == c) drop(it);
  }
  done_cv_.notify_all();
}

bool ReadAhead::gather(const Plan& plan, uint64_t offset, uint64_t size, std::vector<iovec>& out) {
  out.clear();
  if (plan.cover.empty()) return false;
  std::unique_lock lock(mu_);
  for (const auto& c : plan.cover) {
    done_cv_.wait(lock, [&] { return c->done; });
    if (!usable(*c)) return false;
  }
  const uint64_t end = offset + size;
  uint64_t pos = offset;
  for (const auto& c : plan.cover) {
    const uint64_t from = std::max(pos, c->offset);
    const uint64_t to = std::min(end, c->offset + c->data.size());
    if (from < to) {
      out.push_back({c->data.data() + (from - c->offset), to - from});
      c->served += to - from;
      pos = to;
    }
    // A reader reads a chunk once: when all of it has been handed out, it
    // makes room for the next.
    if (c->served >= c->data.size()) {
      auto it = chunks_.find(c->offset);
      if (it != chunks_.end() && it->second == c) drop(it);
    }
    if (c->data.size() < kChunk) break;  // the end of the file
  }
  return true;
}

void ReadAhead::invalidate(uint64_t from, uint64_t to) {
  std::lock_guard lock(mu_);
  ++epoch_;
  if (from >= to) return;
  auto it = chunks_.lower_bound(from / kChunk * kChunk);
  while (it != chunks_.end() && it->first < to) {
    auto next = std::next(it);
    drop(it);
    it = next;
  }
}

size_t ReadAhead::chunks() const {
  std::lock_guard lock(mu_);
  return chunks_.size();
}

}  // namespace mount_nfs
