// Commit building: the light commit of every write and flush, and the full
// commit of the checkpoint.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "store/codec.h"
#include "store/delta.h"
#include "store/messages.h"
#include "store/meta.h"
#include "store/objects.h"
#include "store/segment.h"
#include "store/shared.h"
#include "store/tree.h"
#include "util/try.h"

namespace orvostore {

namespace {

// The largest payload a record's 32-bit length field can describe.
constexpr uint64_t kMaxRecordPayload = UINT32_MAX;

// Commit payloads up to this size keep their buffer for the next commit:
// the full commits of a busy second of writes.
constexpr size_t kKeptPayloadBytes = size_t{16} << 20;

}  // namespace

Result<uint64_t> Inner::prepare(bool full) {
  if (poisoned) return fail(Error::poisoned());
  auto seq = prepare_unpoisoned(full);
  if (!seq) poisoned = true;
  return seq;
}

Result<uint64_t> Inner::prepare_unpoisoned(bool full) {
  Meta& meta = core.meta;
  if (full) {
    // Each entry of a node stored for the first time gets its row back with
    // one more reference (in commit_rows): room for them at once. Nearly
    // every dirty node is new.
    size_t entries = tree.dirty().size();
    for (const auto& [key, node] : tree.dirty()) {
      entries += kNodeEntries - size_t(std::count(node.begin(), node.end(), ObjectId{0}));
    }
    meta.commit_rows.reserve(meta.commit_rows.size() + entries);
    core.begin_full_commit();
    struct End {
      Core& core;
      ~End() { core.end_full_commit(); }
    } end{core};
    auto materialized = tree.materialize(core);
    ORVOLAN_TRY(materialized);
    auto normal = [](std::optional<ObjectId> id) { return id == ObjectId{0} ? std::nullopt : id; };
    std::optional<ObjectId> root = normal(*materialized);
    std::optional<ObjectId> old = normal(meta.head);
    if (root != old) {
      if (root) {
        ORVOLAN_TRY(core.incref(*root));
      }
      if (old) {
        ORVOLAN_TRY(release_root(*old));
      }
      meta.set_head(root);
    }
    ORVOLAN_TRY(core.free_orphans());
  }
  ObjectRows rows = meta.take_commit_rows();
  // The objects this commit made: their hash entries are implied by their
  // rows, and the payload leaves them out (42 bytes of every new block's
  // 123 in a write's commit). Replay puts them back from the same bound.
  const ObjectId first_new = meta.commit_first_id();
  std::optional<Delta> delta = meta.take_commit();
  if (!delta) {
    if (rows.empty()) return commit_seq;
    delta.emplace();
  }
  std::vector<uint8_t>& payload = commit_payload;
  payload.clear();
  Delta::encode_rows(rows, payload);
  delta->encode_to(payload, first_new);
  // A rare huge commit does not pin its memory for good.
  struct Trim {
    std::vector<uint8_t>& payload;
    ~Trim() {
      if (payload.capacity() > kKeptPayloadBytes) std::vector<uint8_t>().swap(payload);
    }
  } trim{payload};
  // A record's length is 32 bits; a longer commit is refused, never cut.
  if (payload.size() > kMaxRecordPayload - kRecordHeaderSize) {
    return fail(Error::io(std::make_error_code(std::errc::file_too_large), std::string(store_text::kCommitTooLarge)));
  }
  auto appended = core.segments.append(RecordKind::Commit, Codec::Raw, blake3(payload), payload);
  ORVOLAN_TRY(appended);
  ++commit_seq;
  meta.unsynced.push_back(Unsynced{commit_seq, std::move(*delta), core.segments.end(), std::move(rows)});
  return commit_seq;
}

}  // namespace orvostore
