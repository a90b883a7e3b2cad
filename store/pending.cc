/*
 * Fetches the bytes of Pending records, each either a copy already held in memory or a range of a
 * file handle. fetch and size serve one record; fetch_into and fetch_all serve lists, merging
 * neighbouring file ranges on one handle into one read, so the order of a list decides how many
 * reads are made.
 */
#include "store/pending.h"

#include <algorithm>
#include <array>

#include "store/fatal.h"
#include "util/try.h"

namespace orvostore {

Result<std::vector<uint8_t>> Pending::fetch() const {
  if (const auto* b = std::get_if<Buffered>(&source)) return b->bytes;
  const auto& f = std::get<File>(source);
  std::vector<uint8_t> out(f.len);
  ORVOLAN_TRY(f.file->read_at(f.offset, out));
  return out;
}

uint64_t Pending::size() const {
  if (const auto* b = std::get_if<Buffered>(&source)) return b->bytes.size();
  return std::get<File>(source).len;
}

Result<void> Pending::fetch_into(std::span<const Target> targets) {
  // Parts of one read, gathered a batch at a time.
  constexpr size_t kBatch = 256;
  // Two parts per target, first and second, so a batch of kBatch targets fills at most 2 * kBatch
  // entries.
  std::array<std::span<uint8_t>, 2 * kBatch> parts;
  size_t i = 0;
  while (i < targets.size()) {
    const Target& t = targets[i];
    // A mismatch would leave target bytes unfilled or overrun a span, so it is treated as fatal
    // rather than returned as an error.
    if (t.first.size() + t.second.size() != t.pending->size()) fatal("a fetch target of the wrong size");
    if (const auto* b = std::get_if<Buffered>(&t.pending->source)) {
      std::copy_n(b->bytes.data(), t.first.size(), t.first.data());
      std::copy_n(b->bytes.data() + t.first.size(), t.second.size(), t.second.data());
      ++i;
      continue;
    }
    const auto& first = std::get<File>(t.pending->source);
    size_t n = 0;
    size_t j = i;
    uint64_t end = first.offset;
    // j starts at i, so every run holds at least target i and the outer loop always advances.
    // Example: targets at offsets 0 (len 100) and 100 (len 50) on one handle give one 150-byte
    // read from 0, scattered into four parts; a target at 200 would start a new run.
    while (j < targets.size() && j - i < kBatch) {
      const auto* next = std::get_if<File>(&targets[j].pending->source);
      if (next == nullptr || next->file != first.file || next->offset != end) break;
      if (targets[j].first.size() + targets[j].second.size() != next->len) {
        fatal("a fetch target of the wrong size");
      }
      parts[n++] = targets[j].first;
      parts[n++] = targets[j].second;
      end += next->len;
      ++j;
    }
    ORVOLAN_TRY(first.file->read_parts_at(first.offset, std::span(parts.data(), n)));
    i = j;
  }
  return {};
}

Result<std::vector<std::vector<uint8_t>>> Pending::fetch_all(std::span<const Pending> list) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(list.size());
  size_t i = 0;
  while (i < list.size()) {
    const auto* first = std::get_if<File>(&list[i].source);
    if (first == nullptr) {
      out.push_back(std::get<Buffered>(list[i].source).bytes);
      ++i;
      continue;
    }
    // Extend the run while the next entry continues on the same handle.
    size_t j = i + 1;
    uint64_t end = first->offset + first->len;
    while (j < list.size()) {
      const auto* next = std::get_if<File>(&list[j].source);
      if (next == nullptr || next->file != first->file || next->offset != end) break;
      end += next->len;
      ++j;
    }
    // The run is read once and, when it spans several entries, cut into one vector per entry by
    // each entry's len. Example: entries at 0 (len 10) and 10 (len 6) give one 16-byte read split
    // 10 and 6.
    std::vector<uint8_t> run(end - first->offset);
    ORVOLAN_TRY(first->file->read_at(first->offset, run));
    if (j == i + 1) {
      out.push_back(std::move(run));
    } else {
      size_t at = 0;
      for (size_t k = i; k < j; ++k) {
        const auto len = std::get<File>(list[k].source).len;
        out.emplace_back(run.begin() + ptrdiff_t(at), run.begin() + ptrdiff_t(at + len));
        at += len;
      }
    }
    i = j;
  }
  return out;
}

}  // namespace orvostore
