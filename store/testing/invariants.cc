/*
 * Collects every live object, from the database's objects table with the in-memory overlay applied
 * on top, and checks the store's bookkeeping against it. Reference counts are rebuilt by counting
 * the head and every entry of every live node, and are then compared with each object's stored
 * refs. The same pass checks node levels from the head, entries of the tree's dirty nodes, hash
 * keys in both directions, per-segment live bytes, and that every record reads back. Problems are
 * gathered as text lines; a returned error means the data needed for a check could not be read.
 */
#include "store/messages.h"
#include "store/testing/invariants.h"

#include <fmt/format.h>

#include "store/shared.h"
#include "store/store_internal.h"

#include <map>
#include <set>
#include <unordered_set>

namespace orvostore {

namespace {

// Every live object: the checkpointed rows with the overlay on top.
Result<std::map<ObjectId, Object>> live_objects(Meta& meta) {
  std::map<ObjectId, Object> objects;
  auto view = meta.snapshot();
  if (!view) return fail(std::move(view.error()));
  Snapshot& snap = **view;
  // Walks the checkpointed rows in key order; a malformed key or row stops the walk and fails the
  // whole check.
  auto walked = snap.txn->for_each(snap.objects, [&](KvBytes key, KvBytes value) -> Result<void> {
    if (key.size() != 8) return fail(Error::corrupt(store_text::kBadObjectRow));
    ObjectId id = 0;
    // Example: the key bytes 00 00 00 00 00 00 01 02 give id 0x0102, which is 258.
    for (uint8_t b : key) id = (id << 8) | b;  // keys are big-endian
    auto row = decode_object_row(value, store_text::kBadObjectRow);
    if (!row) return fail(std::move(row.error()));
    objects[id] = *row;
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  // Overlay entries win over checkpointed rows: a value replaces the row, and an empty one deletes
  // the object.
  for (const auto& [id, row] : meta.overlay_delta.objects) {
    if (row) objects[id] = *row;
    else objects.erase(id);
  }
  return objects;
}

}  // namespace

// Every check reads the same `objects` map, so each one sees the one state collected at the start.
Result<std::vector<std::string>> check_invariants(Core& core, const Tree& tree) {
  Meta& meta = core.meta;
  std::vector<std::string> problems;
  auto report = [&](std::string line) { problems.push_back(std::move(line)); };

  auto listed = live_objects(meta);
  if (!listed) return fail(std::move(listed.error()));
  const std::map<ObjectId, Object>& objects = *listed;

  auto kind_of = [&](ObjectId id) -> std::optional<RecordKind> {
    auto it = objects.find(id);
    if (it == objects.end()) return std::nullopt;
    return it->second.kind;
  };

  // References held by stored nodes and the head.
  std::map<ObjectId, uint64_t> expected;
  // An absent head is treated as 0, meaning there is nothing to count or walk.
  const ObjectId head = meta.head.value_or(0);
  if (head != 0) {
    // The head counts as one reference on top of those held by node entries.
    ++expected[head];
    if (kind_of(head) != RecordKind::Node) report(fmt::format("head {} is not a live node", head));
  }
  for (const auto& [id, object] : objects) {
    if (object.kind != RecordKind::Node) continue;
    // Each node is loaded once here, so load failures are reported here and skipped silently in
    // the level walk below.
    auto node = core.load(id);
    if (!node) {
      report(fmt::format("node {} does not load: {}", id, node.error().message()));
      continue;
    }
    for (size_t slot = 0; slot < kNodeEntries; ++slot) {
      const ObjectId child = (**node)[slot];
      if (child == 0) continue;
      ++expected[child];
      // Missing children are reported here for every live node; the level walk relies on this and
      // skips unknown kinds.
      if (!objects.contains(child)) report(fmt::format("node {} slot {} names freed object {}", id, slot, child));
    }
  }

  // Levels: leaves name blocks, inner nodes name nodes. Walked from the head,
  // each distinct node once.
  if (head != 0 && kind_of(head) == RecordKind::Node) {
    std::set<std::pair<uint32_t, ObjectId>> seen;
    // The head sits at the top level, height - 1, and level 0 holds the leaves.
    std::vector<std::pair<uint32_t, ObjectId>> work{{tree.height() - 1, head}};
    while (!work.empty()) {
      auto [level, id] = work.back();
      work.pop_back();
      // The key is the pair (level, id) because a deduplicated node may be shared at more than one
      // level, and each of its uses needs its own kind check.
      if (!seen.insert({level, id}).second) continue;
      auto node = core.load(id);
      if (!node) continue;  // reported above
      const RecordKind want = level == 0 ? RecordKind::Block : RecordKind::Node;
      for (ObjectId child : **node) {
        if (child == 0) continue;
        auto kind = kind_of(child);
        if (!kind) continue;  // reported above
        if (*kind != want) {
          report(fmt::format("node {} at level {} names object {} of the wrong kind", id, level, child));
        } else if (level > 0) {
          // A child of the wrong kind is not descended into, so one bad entry does not cause a
          // cascade of further reports.
          work.push_back({level - 1, child});
        }
      }
    }
  }

  // Entries of dirty nodes: not references, but they must name live objects.
  for (const auto& [key, node] : tree.dirty()) {
    for (size_t slot = 0; slot < kNodeEntries; ++slot) {
      const ObjectId id = node[slot];
      if (id != 0 && !objects.contains(id)) {
        report(fmt::format("dirty node ({}, {}) slot {} names freed object {}", key.first, key.second,
                           slot, id));
      }
    }
  }

  // A hash set gives constant-time membership tests inside the per-object loop.
  const std::unordered_set<ObjectId> orphans(core.orphans.begin(), core.orphans.end());
  std::map<SegmentId, uint64_t> live;
  for (const auto& [id, object] : objects) {
    // An object that no one points at expects 0 references.
    const uint64_t want = expected.contains(id) ? expected.at(id) : 0;
    if (object.refs != want) report(fmt::format("object {} has refs {}, {} point at it", id, object.refs, want));
    // Only a data block waiting in `core.orphans` may sit at 0 refs; a node at 0 refs is always a
    // problem.
    if (object.refs == 0 && !(object.kind == RecordKind::Block && orphans.contains(id))) {
      report(fmt::format("object {} has no reference and is no pending orphan", id));
    }
    // Id 0 is the "zero block" value in tree entries, so no live object may carry it.
    if (id == 0 || id >= meta.next_id()) report(fmt::format("object {} is not below next_id {}", id, meta.next_id()));
    auto found = meta.find(object.kind, object.hash);
    // A failed lookup is an error of the check itself, not a broken invariant, so it aborts the
    // run.
    if (!found) return fail(std::move(found.error()));
    if (*found != id) report(fmt::format("hash key of object {} maps to {}", id, found->value_or(0)));
    // Adds len + 52 per record to its segment; these sums are compared with `meta.live` further
    // down.
    live[object.location.segment] += uint64_t(object.location.len) + 52;
    if (auto bytes = core.read_object(id); !bytes) {
      report(fmt::format("object {} does not read back: {}", id, bytes.error().message()));
    }
  }
  // Counts references to ids that have no live object; these come from the head or from node
  // entries.
  for (const auto& [id, count] : expected) {
    (void)count;
    if (!objects.contains(id)) report(fmt::format("freed object {} is still referenced", id));
  }

  // Every hash key names a live object of that kind and hash: a stray key
  // would answer a write of other content with this object.
  std::map<DedupKey, ObjectId> keys;
  {
    auto view = meta.snapshot();
    if (!view) return fail(std::move(view.error()));
    Snapshot& snap = **view;
    auto walked = snap.txn->for_each(snap.hashes, [&](KvBytes key, KvBytes value) -> Result<void> {
      if (key.size() != kDedupKeySize || value.size() != 8) return fail(Error::corrupt(store_text::kBadHashKey));
      DedupKey k;
      std::copy(key.begin(), key.end(), k.begin());
      keys[k] = le::get64(value.data());
      return {};
    });
    if (!walked) return fail(std::move(walked.error()));
  }
  for (const auto& [key, id] : meta.overlay_delta.hashes) {
    if (id) keys[key] = *id;
    else keys.erase(key);
  }
  // This is the reverse direction of the per-object check: there the object's key had to map to
  // it, here each key must map to an object whose kind and hash produce that key.
  for (const auto& [key, id] : keys) {
    if (id == 0) continue;  // a stored 0 answers none
    auto it = objects.find(id);
    if (it == objects.end() || dedup_key(it->second.kind, it->second.hash) != key) {
      report(fmt::format("a hash key names object {} of other content", id));
    }
  }

  // Uses the union of both maps' segments, so a segment missing from either side is compared
  // against 0.
  std::set<SegmentId> segments;
  for (const auto& [s, bytes] : live) segments.insert(s);
  for (const auto& [s, bytes] : meta.live) segments.insert(s);
  for (SegmentId s : segments) {
    const uint64_t want = live.contains(s) ? live.at(s) : 0;
    const uint64_t have = meta.live.contains(s) ? meta.live.at(s) : 0;
    if (want != have) report(fmt::format("segment {} counts {} live bytes, its objects hold {}", s.value, have, want));
  }

  // An absent root or head reads as 0, so both being absent counts as equal.
  if (tree.root().value_or(0) != head) {
    report(fmt::format("tree root {} is not the head {}", tree.root().value_or(0), head));
  }
  return problems;
}

// Locks the store's shared state for the whole check; if the lock cannot be taken, its error
// message is returned as the failure text.
std::expected<void, std::string> check_invariants(const Store& store) {
  auto held = StoreAccess::shared(store).inner.lock();
  if (!held) return std::unexpected(held.error().message());
  auto problems = check_invariants((*held)->core, (*held)->tree);
  // The prefix marks the case where the check itself failed, as opposed to reporting broken
  // invariants.
  if (!problems) return std::unexpected("cannot check: " + problems.error().message());
  if (problems->empty()) return {};
  std::string all;
  // Each problem ends with a newline, so the text has exactly one line per broken invariant.
  for (const std::string& p : *problems) all += p + "\n";
  return std::unexpected(all);
}

}  // namespace orvostore
