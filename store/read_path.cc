#include "store/read_path.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "store/objects.h"
#include "store/runs.h"
#include "store/segment.h"
#include "store/shared.h"
#include "store/tree.h"
#include "util/try.h"

namespace orvostore {

namespace {

// What one read keeps between its lookups and its fetch. Each thread keeps
// one, so that a read allocates nothing once its thread has read before.
struct ReadScratch {
  struct Kept {
    Piece piece;
    Object object;
    Pending pending;
    size_t record_at = SIZE_MAX;  // in `records`; SIZE_MAX: read straight into the caller's buffer
  };
  // Past this many bytes held, a read gives its buffers back when done.
  static constexpr size_t kKeepBytes = size_t{1} << 20;

  std::vector<ObjectId> ids;  // of the run's blocks
  std::vector<ObjectId> stored;  // the ids of the blocks that are not holes
  std::vector<std::pair<Object, Pending>> located;  // theirs, in order
  Core::LocateRoom room;
  std::vector<Kept> kept;
  std::vector<Pending::Target> targets;
  std::vector<std::array<uint8_t, kRecordHeaderSize>> headers;  // of records read straight through
  std::unique_ptr<uint8_t[]> records;  // records read whole: compressed, or for part of a block
  size_t records_size = 0;

  uint8_t* reserve(size_t bytes) {
    if (bytes > records_size) {
      records = std::make_unique_for_overwrite<uint8_t[]>(bytes);
      records_size = bytes;
    }
    return records.get();
  }
  // Drops the handles (so idle segment files can close) and, past
  // kKeepBytes, the memory.
  void done() {
    ids.clear();
    stored.clear();
    located.clear();
    kept.clear();
    targets.clear();
    headers.clear();
    if (records_size > kKeepBytes) {
      records.reset();
      records_size = 0;
    }
    if (kept.capacity() * sizeof(Kept) > kKeepBytes) {
      ids.shrink_to_fit();
      stored.shrink_to_fit();
      located.shrink_to_fit();
      room = Core::LocateRoom{};
      kept.shrink_to_fit();
      targets.shrink_to_fit();
      headers.shrink_to_fit();
    }
  }
};

ReadScratch& read_scratch() {
  thread_local ReadScratch scratch;
  return scratch;
}

}  // namespace

Result<void> read_run(Shared& shared, uint64_t offset, std::span<uint8_t> out) {
  ReadScratch& s = read_scratch();
  struct Done {
    ReadScratch& s;
    ~Done() { s.done(); }
  } done{s};
  {
    // Shared: readers look up concurrently; writers and the checkpoint wait.
    auto held = shared.lock_shared();
    ORVOLAN_TRY(held);
    Inner& inner = **held;
    const uint64_t first = block_of(offset);
    s.ids.resize(out.empty() ? 0 : block_of(offset + out.size() - 1) - first + 1);
    ORVOLAN_TRY(inner.tree.get_run(inner.core, first, s.ids));
    for (uint64_t at = 0; at < out.size();) {
      const uint64_t here = offset + at;
      const uint32_t in = uint32_t(offset_in_block(here));
      const uint32_t n = uint32_t(std::min<uint64_t>(kBlockSize - in, out.size() - at));
      const Piece p{block_of(here), in, n, size_t(at)};
      at += n;
      const ObjectId id = s.ids[p.block - first];
      if (id == 0) {
        std::memset(out.data() + p.at, 0, p.len);
        continue;
      }
      s.stored.push_back(id);
      s.kept.push_back(ReadScratch::Kept{p, Object{}, Pending{}});
    }
    ORVOLAN_TRY(inner.core.locate_all(s.stored, s.located, s.room));
    for (size_t i = 0; i < s.kept.size(); ++i) {
      s.kept[i].object = s.located[i].first;
      s.kept[i].pending = std::move(s.located[i].second);
    }
  }
  // With no lock held: a whole raw block is read straight into the caller's
  // buffer, its header apart; any other record whole, into the scratch. A
  // read of one record goes whole into the scratch too and is copied out:
  // the system fills one buffer enough faster than two to pay for copying
  // one block (measured), which stops paying for runs of records.
  size_t whole = 0;
  size_t straight = 0;
  const bool run = s.kept.size() > 1;
  for (ReadScratch::Kept& k : s.kept) {
    if (run && k.piece.len == kBlockSize && k.object.location.codec == Codec::Raw &&
        k.pending.size() == kRecordHeaderSize + kBlockSize) {
      ++straight;
    } else {
      k.record_at = whole;
      whole += k.pending.size();
    }
  }
  uint8_t* records = s.reserve(whole);
  s.headers.resize(straight);
  size_t header = 0;
  for (ReadScratch::Kept& k : s.kept) {
    if (k.record_at == SIZE_MAX) {
      s.targets.push_back({&k.pending, s.headers[header++], out.subspan(k.piece.at, kBlockSize)});
    } else {
      s.targets.push_back({&k.pending, std::span(records + k.record_at, k.pending.size()), {}});
    }
  }
  ORVOLAN_TRY(Pending::fetch_into(s.targets));
  header = 0;
  for (const ReadScratch::Kept& k : s.kept) {
    const Piece& p = k.piece;
    if (k.record_at == SIZE_MAX) {
      ORVOLAN_TRY(open_record_into(s.headers[header++], out.subspan(p.at, kBlockSize), k.object,
                                   out.subspan(p.at, kBlockSize)));
      continue;
    }
    const std::span<const uint8_t> record(records + k.record_at, k.pending.size());
    const auto head = record.first(std::min(record.size(), kRecordHeaderSize));
    const auto payload = record.subspan(head.size());
    if (p.len == kBlockSize) {
      ORVOLAN_TRY(open_record_into(head, payload, k.object, out.subspan(p.at, kBlockSize)));
    } else {
      std::array<uint8_t, kBlockSize> block;
      ORVOLAN_TRY(open_record_into(head, payload, k.object, block));
      std::memcpy(out.data() + p.at, block.data() + p.in, p.len);
    }
  }
  return {};
}


}  // namespace orvostore
