/*
 * Wraps a real FileSystem so tests can fail chosen calls and simulate power loss on the real
 * files. Every call, whether from the file system or from a FaultFile handle, takes the one mutex
 * in State, runs check() to count it and maybe fail it, and only then passes on to the base. Each
 * file seen gets a Node with the bytes of its last sync and a dirty flag; handles of one path
 * share that node, nodes are keyed by normalised absolute path, and they move when a rename moves
 * them. Namespace edits are logged as NsChange entries that wait on directory syncs, and sync_dir
 * drops the ones it completes. crash() undoes the leftover changes newest first, rewrites dirty
 * files from their durable bytes, then bumps generation so that older handles fail.
 */
#include "store/testing/fault_file.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace orvostore {

namespace fs = std::filesystem;
using Op = FaultFileSystem::Op;

namespace {

// What one file's bytes were at its last sync.
struct Node {
  // The bytes crash() writes back when the node is dirty: empty for a file this double created, or
  // the disk contents for a file first met by node_for.
  std::vector<uint8_t> durable;
  bool dirty = false;  // written or cut since then
};

// A namespace change that no directory sync has covered yet.
struct NsChange {
  enum Kind { Create, Mkdir, Remove, Rename } kind;
  fs::path a;                       // the created/removed path; the rename's source
  fs::path b;                       // the rename's target
  std::shared_ptr<Node> node;       // Remove: the removed file; Rename: a file it replaced
  bool replaced_dir = false;        // Rename: it replaced an empty directory
  std::set<fs::path> pending_dirs;  // directories whose sync it still waits for
};

// One injected fault: skip is how many matching calls pass first, times how many then fail
// (negative: no limit, zero: spent).
struct Rule {
  std::optional<Op> op;  // nullopt: any call
  int err;
  uint64_t skip;
  int64_t times;
};

// Map keys and logged change paths all go through this so that relative and absolute spellings of
// one path match; lexically_normal resolves no symlinks.
fs::path key(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

// Compares element by element, so /a/b and /a itself lie under /a, but /ab does not.
bool under(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// `p` with the prefix `from` replaced by `to`, when it lies under `from`.
fs::path rebase(const fs::path& p, const fs::path& from, const fs::path& to) {
  if (!under(p, from)) return p;
  fs::path out = to;
  auto it = p.begin();
  // Skips as many leading elements of p as from has; under() has already shown that they match.
  for (auto r = from.begin(); r != from.end(); ++r) ++it;
  for (; it != p.end(); ++it) out /= *it;
  return out;
}

}  // namespace

// Shared by the file system and every handle it hands out, so handles keep the rules, counts and
// nodes alive; its members are used with mu held.
struct FaultFileSystem::State {
  std::mutex mu;
  std::shared_ptr<FileSystem> base;
  std::array<uint64_t, kOpCount> counts{};
  std::vector<Rule> rules;
  bool barrier_durable = true;
  uint64_t generation = 0;  // bumped by crash(); older handles are dead
  std::map<fs::path, std::shared_ptr<Node>> nodes;  // files seen, by current path
  std::vector<NsChange> changes;                    // oldest first

  // Counts the call and decides whether it fails. Caller holds mu.
  std::optional<Error> check(Op op) {
    ++counts[size_t(op)];
    std::optional<Error> out;
    // Every matching rule is walked, not just the first, so each one spends a skip or a time even
    // after an earlier rule has decided. Example: inject(Write, ENOSPC, 1, 2) lets write 1 through
    // (skip 1→0), fails writes 2 and 3 (times 2→1→0), then stays spent.
    for (auto& r : rules) {
      if (r.op && *r.op != op) continue;
      if (r.skip > 0) {
        --r.skip;
        continue;
      }
      if (r.times == 0) continue;
      if (r.times > 0) --r.times;
      // Only the first firing rule's errno is kept.
      if (!out) out = Error::io_errno(r.err);
    }
    return out;
  }

  // The bytes a file holds now, read through the real file system.
  Result<std::vector<uint8_t>> contents(File& file) {
    // Reads the whole file with one read_at on the base handle, so this read is neither counted
    // nor faulted.
    auto len = file.length();
    if (!len) return fail(std::move(len.error()));
    std::vector<uint8_t> bytes(*len);
    if (auto r = file.read_at(0, bytes); !r) return fail(std::move(r.error()));
    return bytes;
  }

  Result<std::vector<uint8_t>> contents(const fs::path& path) {
    auto f = base->open(path);
    if (!f) return fail(std::move(f.error()));
    return contents(**f);
  }

  // The node of a file met for the first time counts as synced as it is.
  Result<std::shared_ptr<Node>> node_for(const fs::path& k) {
    // A known path keeps its node, so every handle of one file shares its durable bytes and dirty
    // flag.
    if (auto it = nodes.find(k); it != nodes.end()) return it->second;
    // First meeting: the bytes on disk now become the durable copy.
    auto bytes = contents(k);
    if (!bytes) return fail(std::move(bytes.error()));
    auto n = std::make_shared<Node>();
    n->durable = std::move(*bytes);
    nodes.emplace(k, n);
    return n;
  }

  // Used when a tree vanishes (remove_all, or crash undoing a create), so no stale node is
  // restored or rewritten later.
  void drop_nodes_under(const fs::path& root) {
    std::erase_if(nodes, [&](const auto& kv) { return under(kv.first, root); });
  }

  // Moved entries are collected in a side map so rebased keys are not met again while iterating;
  // insert_or_assign lets a moved node replace one already at its new key.
  void move_nodes(const fs::path& from, const fs::path& to) {
    std::map<fs::path, std::shared_ptr<Node>> moved;
    for (auto it = nodes.begin(); it != nodes.end();) {
      if (under(it->first, from)) {
        moved.emplace(rebase(it->first, from, to), std::move(it->second));
        it = nodes.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& kv : moved) nodes.insert_or_assign(kv.first, std::move(kv.second));
  }

  // Rewrites the paths of the first count changes so that entries logged before a rename name
  // where things now live; crash() passes only the count of older entries when undoing a rename.
  void rebase_changes(const fs::path& from, const fs::path& to, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      auto& c = changes[i];
      c.a = rebase(c.a, from, to);
      if (!c.b.empty()) c.b = rebase(c.b, from, to);
      std::set<fs::path> dirs;
      for (const auto& d : c.pending_dirs) dirs.insert(rebase(d, from, to));
      c.pending_dirs = std::move(dirs);
    }
  }

  // Truncates to zero, then writes from offset 0, so the file ends up exactly as bytes even if it
  // had grown; goes straight to the base, uncounted and unfaulted.
  Result<void> write_file(const fs::path& path, const std::vector<uint8_t>& bytes, bool create) {
    auto f = create ? base->create(path) : base->open(path);
    if (!f) return fail(std::move(f.error()));
    if (auto r = (*f)->set_length(0); !r) return r;
    return (*f)->write_at(0, bytes);
  }
};

namespace {

// Each call locks the shared mutex and runs enter() before reaching the base handle, so a failed
// call does nothing to the real file.
class FaultFile final : public File {
 public:
  FaultFile(std::shared_ptr<FaultFileSystem::State> state, std::shared_ptr<Node> node, FileRef base)
      : state_(std::move(state)), node_(std::move(node)), base_(std::move(base)),
        generation_(state_->generation) {}

  Result<void> write_at(uint64_t offset, std::span<const uint8_t> data) override {
    std::lock_guard lock(state_->mu);
    if (auto e = enter(Op::Write)) return fail(std::move(*e));
    // Marked dirty whatever the base write returns, so crash() still restores the durable bytes
    // after a partial write.
    node_->dirty = true;
    return base_->write_at(offset, data);
  }

  Result<void> read_at(uint64_t offset, std::span<uint8_t> out) override {
    std::lock_guard lock(state_->mu);
    if (auto e = enter(Op::Read)) return fail(std::move(*e));
    return base_->read_at(offset, out);
  }

  Result<uint64_t> length() override {
    std::lock_guard lock(state_->mu);
    if (auto e = enter(Op::Length)) return fail(std::move(*e));
    return base_->length();
  }

  Result<void> set_length(uint64_t len) override {
    std::lock_guard lock(state_->mu);
    if (auto e = enter(Op::SetLength)) return fail(std::move(*e));
    node_->dirty = true;
    return base_->set_length(len);
  }

  Result<void> sync() override {
    std::lock_guard lock(state_->mu);
    if (auto e = enter(Op::Sync)) return fail(std::move(*e));
    // The sync is recorded, not passed on: the file's current bytes become the durable copy.
    return record_sync();
  }

  Result<void> barrier() override {
    std::lock_guard lock(state_->mu);
    if (auto e = enter(Op::Barrier)) return fail(std::move(*e));
    // A non-durable barrier is still counted and can still fail, but it leaves the node dirty.
    if (!state_->barrier_durable) return {};
    return record_sync();
  }

 private:
  std::optional<Error> enter(Op op) {
    auto e = state_->check(op);
    // A handle from before a crash fails with EIO; check() runs first, so the call is still
    // counted.
    if (!e && generation_ != state_->generation) e = Error::io_errno(EIO);
    return e;
  }

  // Reads the current contents through this handle and stores them as the shared node's durable
  // bytes.
  Result<void> record_sync() {
    auto bytes = state_->contents(*base_);
    if (!bytes) return fail(std::move(bytes.error()));
    node_->durable = std::move(*bytes);
    node_->dirty = false;
    return {};
  }

  std::shared_ptr<FaultFileSystem::State> state_;
  std::shared_ptr<Node> node_;
  FileRef base_;
  // Generation at creation, compared with State::generation on every call.
  const uint64_t generation_;
};

}  // namespace

FaultFileSystem::FaultFileSystem(std::shared_ptr<FileSystem> base) : state_(std::make_shared<State>()) {
  state_->base = std::move(base);
}

FaultFileSystem::~FaultFileSystem() = default;

void FaultFileSystem::inject(Op op, int err, uint64_t skip, int64_t times) {
  std::lock_guard lock(state_->mu);
  // Rules are appended, never replaced, so several can act on one op; check() walks them in
  // insertion order.
  state_->rules.push_back(Rule{op, err, skip, times});
}

void FaultFileSystem::inject_any(int err, uint64_t skip, int64_t times) {
  std::lock_guard lock(state_->mu);
  state_->rules.push_back(Rule{std::nullopt, err, skip, times});
}

void FaultFileSystem::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->rules.clear();
}

uint64_t FaultFileSystem::calls(Op op) const {
  std::lock_guard lock(state_->mu);
  return state_->counts[size_t(op)];
}

void FaultFileSystem::reset_calls() {
  std::lock_guard lock(state_->mu);
  state_->counts.fill(0);
}

void FaultFileSystem::set_barrier_durable(bool durable) {
  std::lock_guard lock(state_->mu);
  state_->barrier_durable = durable;
}

Result<FileRef> FaultFileSystem::create(const fs::path& path) {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->check(Op::Create)) return fail(std::move(*e));
  auto f = state_->base->create(path);
  if (!f) return f;
  // A fresh empty node replaces any old one at this path, so the new file's durable bytes stay
  // empty until a sync.
  const auto k = key(path);
  auto node = std::make_shared<Node>();
  state_->nodes.insert_or_assign(k, node);
  // The new entry survives crash() only once its parent directory is synced.
  state_->changes.push_back(NsChange{NsChange::Create, k, {}, nullptr, false, {k.parent_path()}});
  return std::make_shared<FaultFile>(state_, std::move(node), std::move(*f));
}

Result<FileRef> FaultFileSystem::open(const fs::path& path) {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->check(Op::Open)) return fail(std::move(*e));
  auto f = state_->base->open(path);
  if (!f) return f;
  // The node is looked up only after the base open succeeds, so a missing file leaves no node
  // behind.
  auto node = state_->node_for(key(path));
  if (!node) return fail(std::move(node.error()));
  return std::make_shared<FaultFile>(state_, std::move(*node), std::move(*f));
}

Result<void> FaultFileSystem::remove(const fs::path& path) {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->check(Op::Remove)) return fail(std::move(*e));
  const auto k = key(path);
  // Fetched before the removal, because its durable bytes are what crash() recreates the file from
  // if no directory sync covers the removal.
  auto node = state_->node_for(k);
  if (!node) return fail(std::move(node.error()));
  if (auto r = state_->base->remove(path); !r) return r;
  state_->nodes.erase(k);
  state_->changes.push_back(NsChange{NsChange::Remove, k, {}, std::move(*node), false, {k.parent_path()}});
  return {};
}

Result<std::vector<std::string>> FaultFileSystem::list(const fs::path& dir) {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->check(Op::List)) return fail(std::move(*e));
  return state_->base->list(dir);
}

Result<void> FaultFileSystem::create_dirs(const fs::path& dir) {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->check(Op::CreateDirs)) return fail(std::move(*e));
  // Note which directories this call creates, outermost first.
  std::vector<fs::path> missing;
  std::error_code ec;
  // Walks up until an existing ancestor, inserting at the front so parents come before children;
  // also stops at the root, whose parent is itself. Example: with only dir_ existing, dir_/d1/d2
  // gives [dir_/d1, dir_/d1/d2].
  for (fs::path p = key(dir); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.insert(missing.begin(), p);
    if (p == p.parent_path()) break;
  }
  if (auto r = state_->base->create_dirs(dir); !r) return r;
  for (const auto& p : missing) {
    // Logged only after the base call succeeds; crash() undoes newest first, so d2 is removed
    // before d1.
    state_->changes.push_back(NsChange{NsChange::Mkdir, p, {}, nullptr, false, {p.parent_path()}});
  }
  return {};
}

Result<void> FaultFileSystem::remove_all(const fs::path& path) {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->check(Op::RemoveAll)) return fail(std::move(*e));
  if (auto r = state_->base->remove_all(path); !r) return r;
  const auto k = key(path);
  state_->drop_nodes_under(k);
  // Durable at once: forget the changes that lay inside.
  std::erase_if(state_->changes, [&](const NsChange& c) { return under(c.a, k); });
  return {};
}

Result<void> FaultFileSystem::rename(const fs::path& from, const fs::path& to) {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->check(Op::Rename)) return fail(std::move(*e));
  const auto kf = key(from);
  const auto kt = key(to);
  std::error_code ec;
  std::shared_ptr<Node> replaced;
  // The target's kind is read before renaming, while it still exists: a replaced file's node is
  // kept so crash() can restore its durable bytes, a replaced directory is only noted.
  const bool replaced_dir = fs::is_directory(kt, ec);
  if (!replaced_dir && fs::is_regular_file(kt, ec)) {
    auto n = state_->node_for(kt);
    if (!n) return fail(std::move(n.error()));
    replaced = std::move(*n);
  }
  if (auto r = state_->base->rename(from, to); !r) return r;
  // The target's old node goes; every node under the source, the source included, moves to the
  // target path.
  state_->nodes.erase(kt);
  state_->move_nodes(kf, kt);
  // Older changes are rebased so their later undo, and matches against directory syncs, use where
  // things now are.
  state_->rebase_changes(kf, kt, state_->changes.size());
  state_->changes.push_back(NsChange{NsChange::Rename, kf, kt, std::move(replaced), replaced_dir,
                                     {kf.parent_path(), kt.parent_path()}});
  return {};
}

Result<void> FaultFileSystem::sync_dir(const fs::path& dir) {
  std::lock_guard lock(state_->mu);
  if (auto e = state_->check(Op::SyncDir)) return fail(std::move(*e));
  std::error_code ec;
  // Fails with the error_code's value when the status cannot be read, otherwise with ENOTDIR.
  if (!fs::is_directory(dir, ec)) return fail(Error::io_errno(ec ? ec.value() : ENOTDIR));
  const auto k = key(dir);
  // This directory leaves every change's waiting set, and changes waiting on nothing are durable
  // and forgotten. Example: a rename from p into q survives sync_dir(q) alone and is dropped once
  // sync_dir(p) runs too.
  for (auto& c : state_->changes) c.pending_dirs.erase(k);
  std::erase_if(state_->changes, [](const NsChange& c) { return c.pending_dirs.empty(); });
  return {};
}

Result<void> FaultFileSystem::write_back(const fs::path& path) {
  std::lock_guard lock(state_->mu);
  // Skips check(), so it is neither counted nor faultable; a file never seen gets a node first.
  auto node = state_->node_for(key(path));
  if (!node) return fail(std::move(node.error()));
  auto bytes = state_->contents(path);
  if (!bytes) return fail(std::move(bytes.error()));
  (*node)->durable = std::move(*bytes);
  (*node)->dirty = false;
  return {};
}

Result<void> FaultFileSystem::crash() {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  auto& base = *s.base;
  // Undo the namespace changes no sync covered, newest first.
  while (!s.changes.empty()) {
    // Newest first, so each undo sees the namespace as it was just after its change.
    NsChange c = std::move(s.changes.back());
    s.changes.pop_back();
    switch (c.kind) {
      case NsChange::Create:
      case NsChange::Mkdir:
        // remove_all covers both a created file and a created directory tree.
        if (auto r = base.remove_all(c.a); !r) return r;
        s.drop_nodes_under(c.a);
        break;
      case NsChange::Remove:
        // The removed file is recreated from its durable bytes and gets its node back at the old
        // path.
        if (auto r = s.write_file(c.a, c.node->durable, true); !r) return r;
        c.node->dirty = false;
        s.nodes.insert_or_assign(c.a, c.node);
        break;
      case NsChange::Rename:
        // Moves the entry back, then rebases nodes and the older changes from target to source,
        // the reverse of what rename() did.
        if (auto r = base.rename(c.b, c.a); !r) return r;
        s.move_nodes(c.b, c.a);
        s.rebase_changes(c.b, c.a, s.changes.size());
        // The replaced file, if any, is recreated at the target from its own durable bytes; a
        // replaced empty directory is recreated empty.
        if (c.node) {
          if (auto r = s.write_file(c.b, c.node->durable, true); !r) return r;
          c.node->dirty = false;
          s.nodes.insert_or_assign(c.b, c.node);
        } else if (c.replaced_dir) {
          if (auto r = base.create_dirs(c.b); !r) return r;
        }
        break;
    }
  }
  // Then every file's bytes go back to what its last sync saw.
  for (auto& [path, node] : s.nodes) {
    // Clean nodes already match disk; dirty ones are rewritten in place, which restores cut bytes
    // and drops unsynced writes.
    if (!node->dirty) continue;
    if (auto r = s.write_file(path, node->durable, false); !r) return r;
    node->dirty = false;
  }
  // Handles made before this point now fail in enter().
  ++s.generation;
  return {};
}

}  // namespace orvostore
