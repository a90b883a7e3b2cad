/*
 * Keeps an in-memory file tree for tests behind the NFSFileSystem interface. Nodes keyed by file
 * id hold attributes, file bytes or a symlink target. Directories also hold a name-to-id map and
 * an id-to-name map, and the second gives readdir a stable order. Each interface method first
 * calls enter(), which counts the call and may answer a failure injected by fail(); it then takes
 * mu_ and works on the tree. The direct-access methods skip enter(), so tests can build and
 * inspect the tree without changing counters. write() also tracks how many writes overlap, can
 * delay or hold them to force overlap, and logs each one. File handles are the id's eight
 * little-endian bytes.
 */
#include "nfs/testing/memfs.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// g++ 12 reports a false -Wmismatched-new-delete on coroutine frames; asio
// allocates and frees them with its own matching operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillport::testing {

namespace {

// Indexed by FsOp's underlying value, so the order must follow the enum's declaration order;
// to_string does no bounds check.
constexpr std::string_view kOpNames[] = {
    "capabilities", "root_dir",   "lookup",          "getattr",   "setattr",
    "read",         "write",      "create",          "create_exclusive",
    "mkdir",        "remove",     "rename",          "readdir",   "readdir_simple",
    "symlink",      "readlink",   "unstable_writes", "commit",    "commit_stable_write",
    "fsinfo",       "id_to_fh",   "fh_to_id",        "path_to_id", "serverid"};

nfstime3 now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Splits nanoseconds since the epoch into seconds and nanoseconds. For example, 1500000000 ns
  // gives {1, 500000000}. Seconds are truncated to 32 bits.
  return nfstime3{static_cast<uint32_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000)};
}

// The name's bytes become the map key unchanged, with no encoding check.
std::string key(const filename3& name) { return std::string(name.bytes.begin(), name.bytes.end()); }

// Used for names being created or renamed; lookup resolves "." and ".." itself instead.
bool bad_name(const std::string& name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

std::string_view to_string(FsOp op) { return kOpNames[static_cast<size_t>(op)]; }

MemFs::MemFs() {
  Node root;
  root.attr.ftype = ftype3::NF3DIR;
  root.attr.mode = 0755;
  // Two links: the root's own entry and its ".".
  root.attr.nlink = 2;
  root.attr.fsid = 1;
  root.attr.fileid = kRootId;
  root.attr.atime = root.attr.mtime = root.attr.ctime = now();
  // The root is its own parent, so ".." at the root resolves to the root.
  root.parent = kRootId;
  nodes_.emplace(kRootId, std::move(root));
  serverid_ = {'m', 'e', 'm', 'f', 's', 0, 0, 1};
}

void MemFs::set_serverid(writeverf3 v) {
  std::lock_guard lock(mu_);
  serverid_ = v;
}

void MemFs::set_new_owner(uid3 uid, gid3 gid) {
  std::lock_guard lock(mu_);
  new_uid_ = uid;
  new_gid_ = gid;
}

void MemFs::fail(FsOp op, nfsstat3 status, int times, int skip) {
  std::lock_guard lock(mu_);
  // Replaces any earlier failure for this op. skip counts calls that pass first, and times counts
  // failures after that. A times of zero or less never counts down, so the failure lasts until
  // clear_failures().
  failures_[static_cast<size_t>(op)] = Failure{status, times, skip};
}

void MemFs::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void MemFs::reset_calls() {
  // Clears counters, both write logs and the in-flight peak; injected failures and the tree are
  // kept.
  for (auto& c : calls_) c = 0;
  std::lock_guard lock(mu_);
  write_log_.clear();
  stable_write_log_.clear();
  max_in_flight_ = 0;
}

std::vector<WriteRecord> MemFs::write_log() const {
  std::lock_guard lock(mu_);
  return write_log_;
}

std::vector<WriteRecord> MemFs::stable_write_log() const {
  std::lock_guard lock(mu_);
  return stable_write_log_;
}

std::optional<nfsstat3> MemFs::enter(FsOp op) {
  // The call is counted even when it is then skipped or failed.
  calls_[static_cast<size_t>(op)]++;
  std::lock_guard lock(mu_);
  auto it = failures_.find(static_cast<size_t>(op));
  if (it == failures_.end()) return std::nullopt;
  if (it->second.skip > 0) {
    --it->second.skip;
    return std::nullopt;
  }
  nfsstat3 status = it->second.status;
  // Example: after fail(write, s, 2, 1), the first write passes, the second and third answer s,
  // and the entry is erased, so the fourth passes.
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  return status;
}

MemFs::Node* MemFs::node(fileid3 id) {
  auto it = nodes_.find(id);
  // A missing id answers nullptr; callers turn that into NFS3ERR_STALE.
  return it == nodes_.end() ? nullptr : &it->second;
}

const MemFs::Node* MemFs::node(fileid3 id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

NfsResult<MemFs::Node*> MemFs::directory(fileid3 id) {
  Node* n = node(id);
  if (!n) return std::unexpected(nfsstat3::NFS3ERR_STALE);
  if (n->attr.ftype != ftype3::NF3DIR) return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
  return n;
}

void MemFs::touch_dir(Node& dir) { dir.attr.mtime = dir.attr.ctime = now(); }

// The caller must hold mu_, and dirid must name an existing node, since it is dereferenced
// unchecked. Ids come from next_id_ and are not reused.
fileid3 MemFs::make_node(fileid3 dirid, const std::string& name, ftype3 type, mode3 mode,
                         uid3 uid, gid3 gid) {
  fileid3 id = next_id_++;
  Node n;
  n.attr.ftype = type;
  n.attr.mode = mode;
  // A new directory starts at two links (its entry and "."), and its ".." adds one to the parent
  // below.
  n.attr.nlink = type == ftype3::NF3DIR ? 2 : 1;
  n.attr.uid = uid;
  n.attr.gid = gid;
  n.attr.fsid = 1;
  n.attr.fileid = id;
  n.attr.atime = n.attr.mtime = n.attr.ctime = now();
  n.parent = dirid;
  nodes_.emplace(id, std::move(n));
  Node& dir = *node(dirid);
  dir.children[name] = id;
  dir.order[id] = name;
  if (type == ftype3::NF3DIR) dir.attr.nlink++;
  touch_dir(dir);
  return id;
}

// The name must exist in dir. Only the directory entry goes; the caller erases the node and
// adjusts nlink.
void MemFs::unlink_child(Node& dir, const std::string& name) {
  auto it = dir.children.find(name);
  fileid3 id = it->second;
  dir.order.erase(id);
  dir.children.erase(it);
  touch_dir(dir);
}

// Walks parent links up to the root and is also true when both ids are equal. For example, with
// node 9 whose parent is 5, is_ancestor(5, 9) steps 9 to 5 and answers true.
bool MemFs::is_ancestor(fileid3 maybe_ancestor, fileid3 id) const {
  for (;;) {
    if (id == maybe_ancestor) return true;
    if (id == kRootId) return false;
    id = node(id)->parent;
  }
}

NfsResult<void> MemFs::apply(Node& n, const sattr3& s) {
  // The size is only checked on regular files: a directory answers ISDIR, any other type INVAL.
  // Both checks run before any change, so a rejected request leaves the node untouched.
  if (s.size && n.attr.ftype != ftype3::NF3REG) {
    return std::unexpected(n.attr.ftype == ftype3::NF3DIR ? nfsstat3::NFS3ERR_ISDIR
                                                          : nfsstat3::NFS3ERR_INVAL);
  }
  if (s.size && *s.size > kMaxFileSize) return std::unexpected(nfsstat3::NFS3ERR_FBIG);
  nfstime3 t = now();
  // The mode is masked to the permission, setuid, setgid and sticky bits.
  if (s.mode) n.attr.mode = *s.mode & 07777;
  if (s.uid) n.attr.uid = *s.uid;
  if (s.gid) n.attr.gid = *s.gid;
  if (s.size) {
    // Growing zero-fills. For example, size 10 on a 4-byte file appends 6 zero bytes and sets
    // mtime.
    n.data.resize(*s.size);
    n.attr.size = n.attr.used = *s.size;
    n.attr.mtime = t;
  }
  if (s.atime.how == time_how::SET_TO_SERVER_TIME) n.attr.atime = t;
  if (s.atime.how == time_how::SET_TO_CLIENT_TIME) n.attr.atime = s.atime.time;
  if (s.mtime.how == time_how::SET_TO_SERVER_TIME) n.attr.mtime = t;
  if (s.mtime.how == time_how::SET_TO_CLIENT_TIME) n.attr.mtime = s.mtime.time;
  // ctime changes on every successful apply, even when no field was set.
  n.attr.ctime = t;
  return {};
}

// ---- direct access ----

fileid3 MemFs::add_file(fileid3 dir, std::string_view name, std::vector<uint8_t> data,
                        mode3 mode, uid3 uid, gid3 gid) {
  std::lock_guard lock(mu_);
  // Direct access: no enter(), so this is neither counted nor failable.
  fileid3 id = make_node(dir, std::string(name), ftype3::NF3REG, mode, uid, gid);
  Node& n = *node(id);
  n.attr.size = n.attr.used = data.size();
  n.data = std::move(data);
  return id;
}

fileid3 MemFs::add_dir(fileid3 dir, std::string_view name, mode3 mode, uid3 uid, gid3 gid) {
  std::lock_guard lock(mu_);
  return make_node(dir, std::string(name), ftype3::NF3DIR, mode, uid, gid);
}

fileid3 MemFs::add_symlink(fileid3 dir, std::string_view name, std::string_view target) {
  std::lock_guard lock(mu_);
  // Symlinks made here are always mode 0777 and owned by uid 0 and gid 0; their size is the
  // target's length.
  fileid3 id = make_node(dir, std::string(name), ftype3::NF3LNK, 0777, 0, 0);
  Node& n = *node(id);
  n.target = target;
  n.attr.size = n.attr.used = target.size();
  return id;
}

std::optional<fileid3> MemFs::find(fileid3 dir, std::string_view name) const {
  std::lock_guard lock(mu_);
  const Node* d = node(dir);
  // Answers nullopt for an unknown dir or name; a non-directory has no children, so it also
  // answers nullopt.
  if (!d) return std::nullopt;
  auto it = d->children.find(std::string(name));
  if (it == d->children.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<uint8_t>> MemFs::contents(fileid3 id) const {
  std::lock_guard lock(mu_);
  const Node* n = node(id);
  if (!n) return std::nullopt;
  return n->data;
}

std::optional<fattr3> MemFs::attributes(fileid3 id) const {
  std::lock_guard lock(mu_);
  const Node* n = node(id);
  if (!n) return std::nullopt;
  return n->attr;
}

void MemFs::set_attributes(fileid3 id, const fattr3& attr) {
  std::lock_guard lock(mu_);
  Node* n = node(id);
  if (!n) return;
  // Only the mode, owner and times are copied; the type, size, fileid and link count stay as they
  // are.
  n->attr.mode = attr.mode;
  n->attr.uid = attr.uid;
  n->attr.gid = attr.gid;
  n->attr.atime = attr.atime;
  n->attr.mtime = attr.mtime;
  n->attr.ctime = attr.ctime;
}

// ---- NFSFileSystem ----

FsCapability MemFs::capabilities() {
  // Methods with no error result ignore enter()'s answer. Their calls are still counted, and an
  // injected failure still counts down.
  enter(FsOp::capabilities);
  return capability_;
}

fileid3 MemFs::root_dir() {
  enter(FsOp::root_dir);
  return kRootId;
}

boost::asio::awaitable<NfsResult<fileid3>> MemFs::lookup(fileid3 dirid, filename3 name) {
  // enter() runs before the lock is taken, since it locks mu_ itself.
  if (auto f = enter(FsOp::lookup)) co_return std::unexpected(*f);
  std::lock_guard lock(mu_);
  auto dir = directory(dirid);
  if (!dir) co_return std::unexpected(dir.error());
  std::string n = key(name);
  // "." and ".." are answered without a map lookup; ".." at the root gives the root.
  if (n == ".") co_return dirid;
  if (n == "..") co_return (*dir)->parent;
  auto it = (*dir)->children.find(n);
  if (it == (*dir)->children.end()) co_return std::unexpected(nfsstat3::NFS3ERR_NOENT);
  co_return it->second;
}

boost::asio::awaitable<NfsResult<fattr3>> MemFs::getattr(fileid3 id) {
  if (auto f = enter(FsOp::getattr)) co_return std::unexpected(*f);
  std::lock_guard lock(mu_);
  const Node* n = node(id);
  if (!n) co_return std::unexpected(nfsstat3::NFS3ERR_STALE);
  co_return n->attr;
}

boost::asio::awaitable<NfsResult<fattr3>> MemFs::setattr(fileid3 id, sattr3 setattr) {
  if (auto f = enter(FsOp::setattr)) co_return std::unexpected(*f);
  std::lock_guard lock(mu_);
  Node* n = node(id);
  if (!n) co_return std::unexpected(nfsstat3::NFS3ERR_STALE);
  auto applied = apply(*n, setattr);
  if (!applied) co_return std::unexpected(applied.error());
  co_return n->attr;
}

boost::asio::awaitable<NfsResult<std::pair<orvolan::UninitBytes, bool>>> MemFs::read(
    fileid3 id, uint64_t offset, uint32_t count) {
  if (auto f = enter(FsOp::read)) co_return std::unexpected(*f);
  std::lock_guard lock(mu_);
  const Node* n = node(id);
  if (!n) co_return std::unexpected(nfsstat3::NFS3ERR_STALE);
  if (n->attr.ftype == ftype3::NF3DIR) co_return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
  if (n->attr.ftype != ftype3::NF3REG) co_return std::unexpected(nfsstat3::NFS3ERR_INVAL);
  uint64_t size = n->data.size();
  // The start is clamped to the size. With size 10, offset 4 and count 100 the read returns 6
  // bytes with eof true. Offset 20 returns nothing, also with eof true.
  uint64_t start = std::min(offset, size);
  uint64_t end = start + std::min<uint64_t>(count, size - start);
  orvolan::UninitBytes out(n->data.begin() + start, n->data.begin() + end);
  co_return std::pair{std::move(out), end >= size};
}

boost::asio::awaitable<NfsResult<fattr3>> MemFs::write(fileid3 id, uint64_t offset,
                                                       std::vector<uint8_t> data) {
  if (auto f = enter(FsOp::write)) co_return std::unexpected(*f);
  // Raises max_in_flight_ to the highest overlap seen. The CAS loop retries only while another
  // writer has not already stored a higher peak.
  size_t running = ++in_flight_;
  size_t seen = max_in_flight_.load();
  while (running > seen && !max_in_flight_.compare_exchange_weak(seen, running)) {
  }
  if (int64_t ms = write_delay_ms_.load(); ms > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(ms));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // With a rendezvous of n > 1, each write polls every 2 ms until n writes have been in flight
  // together or the limit expires. This holds concurrent writes until all of them arrive.
  if (size_t n = rendezvous_.load(); n > 1) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(rendezvous_limit_ms_.load());
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (max_in_flight_.load() < n && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  // The in-flight count drops before the tree is touched, so the peak reflects only the waiting
  // stage.
  --in_flight_;
  std::lock_guard lock(mu_);
  // Logged before validation, so writes that then fail still appear in the log.
  write_log_.push_back({id, offset, data.size()});
  Node* n = node(id);
  if (!n) co_return std::unexpected(nfsstat3::NFS3ERR_STALE);
  if (n->attr.ftype == ftype3::NF3DIR) co_return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
  if (n->attr.ftype != ftype3::NF3REG) co_return std::unexpected(nfsstat3::NFS3ERR_INVAL);
  // Checked as two comparisons so offset plus size is never computed when it could overflow.
  if (offset > kMaxFileSize || data.size() > kMaxFileSize - offset) {
    co_return std::unexpected(nfsstat3::NFS3ERR_FBIG);
  }
  uint64_t end = offset + data.size();
  // A gap between the old end and offset is zero-filled.
  if (end > n->data.size()) n->data.resize(end);
  std::copy(data.begin(), data.end(), n->data.begin() + offset);
  n->attr.size = n->attr.used = n->data.size();
  n->attr.mtime = n->attr.ctime = now();
  co_return n->attr;
}

boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> MemFs::create(fileid3 dirid,
                                                                            filename3 filename,
                                                                            sattr3 attr) {
  if (auto f = enter(FsOp::create)) co_return std::unexpected(*f);
  std::lock_guard lock(mu_);
  auto dir = directory(dirid);
  if (!dir) co_return std::unexpected(dir.error());
  std::string name = key(filename);
  if (bad_name(name)) co_return std::unexpected(nfsstat3::NFS3ERR_INVAL);
  // An existing regular file is reused and the attributes are applied to it; an existing node of
  // any other type answers EXIST.
  if (auto it = (*dir)->children.find(name); it != (*dir)->children.end()) {
    // An unchecked create of an existing file applies the attributes to it.
    Node& existing = *node(it->second);
    if (existing.attr.ftype != ftype3::NF3REG) co_return std::unexpected(nfsstat3::NFS3ERR_EXIST);
    auto applied = apply(existing, attr);
    if (!applied) co_return std::unexpected(applied.error());
    co_return std::pair{it->second, existing.attr};
  }
  // An unset mode defaults to 0644 and an unset owner to the one from set_new_owner().
  fileid3 id = make_node(dirid, name, ftype3::NF3REG, attr.mode.value_or(0644) & 07777,
                         attr.uid.value_or(new_uid_), attr.gid.value_or(new_gid_));
  Node& n = *node(id);
  // Mode and owner were already used, so only the size and times are left for apply().
  sattr3 rest = attr;
  rest.mode.reset();
  rest.uid.reset();
  rest.gid.reset();
  auto applied = apply(n, rest);
  if (!applied) co_return std::unexpected(applied.error());
  co_return std::pair{id, n.attr};
}

boost::asio::awaitable<NfsResult<fileid3>> MemFs::create_exclusive(fileid3 dirid,
                                                                   filename3 filename) {
  if (auto f = enter(FsOp::create_exclusive)) co_return std::unexpected(*f);
  std::lock_guard lock(mu_);
  auto dir = directory(dirid);
  if (!dir) co_return std::unexpected(dir.error());
  std::string name = key(filename);
  if (bad_name(name)) co_return std::unexpected(nfsstat3::NFS3ERR_INVAL);
  // No attributes are taken, and any existing entry of that name answers EXIST.
  if ((*dir)->children.contains(name)) co_return std::unexpected(nfsstat3::NFS3ERR_EXIST);
  co_return make_node(dirid, name, ftype3::NF3REG, 0644, new_uid_, new_gid_);
}

boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> MemFs::mkdir(fileid3 dirid,
                                                                           filename3 dirname) {
  if (auto f = enter(FsOp::mkdir)) co_return std::unexpected(*f);
  std::lock_guard lock(mu_);
  auto dir = directory(dirid);
  if (!dir) co_return std::unexpected(dir.error());
  std::string name = key(dirname);
  if (bad_name(name)) co_return std::unexpected(nfsstat3::NFS3ERR_INVAL);
  if ((*dir)->children.contains(name)) co_return std::unexpected(nfsstat3::NFS3ERR_EXIST);
  // The mode is always 0755 here; no requested attributes are applied.
  fileid3 id = make_node(dirid, name, ftype3::NF3DIR, 0755, new_uid_, new_gid_);
  co_return std::pair{id, node(id)->attr};
}

boost::asio::awaitable<NfsResult<void>> MemFs::remove(fileid3 dirid, filename3 filename) {
  if (auto f = enter(FsOp::remove)) co_return std::unexpected(*f);
  std::lock_guard lock(mu_);
  auto dir = directory(dirid);
  if (!dir) co_return std::unexpected(dir.error());
  std::string name = key(filename);
  // "." and ".." are invalid, but an empty name reaches the lookup and answers NOENT.
  if (name == "." || name == "..") co_return std::unexpected(nfsstat3::NFS3ERR_INVAL);
  auto it = (*dir)->children.find(name);
  if (it == (*dir)->children.end()) co_return std::unexpected(nfsstat3::NFS3ERR_NOENT);
  fileid3 id = it->second;
  Node& victim = *node(id);
  bool is_dir = victim.attr.ftype == ftype3::NF3DIR;
  if (is_dir && !victim.children.empty()) co_return std::unexpected(nfsstat3::NFS3ERR_NOTEMPTY);
  unlink_child(**dir, name);
  // Removing a directory drops the parent's link for its "..". Erasing the node makes its handles
  // answer STALE in fh_to_id.
  if (is_dir) (*dir)->attr.nlink--;
  nodes_.erase(id);
  co_return NfsResult<void>{};
}

boost::asio::awaitable<NfsResult<void>> MemFs::rename(fileid3 from_dirid, filename3 from_filename,
                                                      fileid3 to_dirid, filename3 to_filename) {
  if (auto f = enter(FsOp::rename)) co_return std::unexpected(*f);
  std::lock_guard lock(mu_);
  // Both directories are validated before either name is looked at.
  auto from_dir = directory(from_dirid);
  if (!from_dir) co_return std::unexpected(from_dir.error());
  auto to_dir = directory(to_dirid);
  if (!to_dir) co_return std::unexpected(to_dir.error());
  std::string from = key(from_filename);
  std::string to = key(to_filename);
  if (bad_name(from) || bad_name(to)) co_return std::unexpected(nfsstat3::NFS3ERR_INVAL);
  auto it = (*from_dir)->children.find(from);
  if (it == (*from_dir)->children.end()) co_return std::unexpected(nfsstat3::NFS3ERR_NOENT);
  fileid3 id = it->second;
  bool moving_dir = node(id)->attr.ftype == ftype3::NF3DIR;
  // A directory cannot move below itself.
  if (moving_dir && is_ancestor(id, to_dirid)) co_return std::unexpected(nfsstat3::NFS3ERR_INVAL);
  if (auto target = (*to_dir)->children.find(to); target != (*to_dir)->children.end()) {
    // A rename onto the entry already naming the same node, such as a to a in one directory,
    // succeeds without change.
    if (target->second == id) co_return NfsResult<void>{};
    Node& replaced = *node(target->second);
    bool replaced_dir = replaced.attr.ftype == ftype3::NF3DIR;
    // A directory may only replace an empty directory, and a non-directory only a non-directory.
    if (replaced_dir && !moving_dir) co_return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
    if (!replaced_dir && moving_dir) co_return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
    if (replaced_dir && !replaced.children.empty()) {
      co_return std::unexpected(nfsstat3::NFS3ERR_NOTEMPTY);
    }
    fileid3 replaced_id = target->second;
    unlink_child(**to_dir, to);
    if (replaced_dir) (*to_dir)->attr.nlink--;
    nodes_.erase(replaced_id);
  }
  unlink_child(**from_dir, from);
  Node& to_node = **to_dir;
  to_node.children[to] = id;
  to_node.order[id] = to;
  touch_dir(to_node);
  // A directory that changes parent moves its ".." link from the old parent to the new one.
  if (moving_dir && from_dirid != to_dirid) {
    (*from_dir)->attr.nlink--;
    to_node.attr.nlink++;
  }
  Node& moved = *node(id);
  moved.parent = to_dirid;
  moved.attr.ctime = now();
  co_return NfsResult<void>{};
}

boost::asio::awaitable<NfsResult<ReadDirResult>> MemFs::readdir(fileid3 dirid, fileid3 start_after,
                                                                size_t max_entries) {
  if (auto f = enter(FsOp::readdir)) co_return std::unexpected(*f);
  std::lock_guard lock(mu_);
  auto dir = directory(dirid);
  if (!dir) co_return std::unexpected(dir.error());
  // Entries are listed in file-id order, so a cookie stays meaningful even
  // after the entry it names has gone.
  const auto& order = (*dir)->order;
  // upper_bound finds the first id above the cookie even when the cookie's own entry is gone. For
  // example, with ids {3,5,8} and start_after 4, the next entry is 5.
  auto it = start_after == 0 ? order.begin() : order.upper_bound(start_after);
  // A max_entries of zero still returns one entry, so a listing always makes progress.
  size_t limit = std::max<size_t>(max_entries, 1);
  ReadDirResult out;
  for (; it != order.end() && out.entries.size() < limit; ++it) {
    out.entries.push_back({it->first, nfsstring::from(it->second), node(it->first)->attr});
  }
  // With ids {3,5,8}, start_after 5 and max 1, the result is entry 8 with end true.
  out.end = it == order.end();
  co_return out;
}

boost::asio::awaitable<NfsResult<ReadDirSimpleResult>> MemFs::readdir_simple(fileid3 dirid,
                                                                             size_t count) {
  if (auto f = enter(FsOp::readdir_simple)) co_return std::unexpected(*f);
  // Only the counting and failure injection happen here; the listing comes from the base class.
  auto r = co_await NFSFileSystem::readdir_simple(dirid, count);
  co_return r;
}

boost::asio::awaitable<NfsResult<std::pair<fileid3, fattr3>>> MemFs::symlink(fileid3 dirid,
                                                                             filename3 linkname,
                                                                             nfspath3 symlink,
                                                                             sattr3 attr) {
  if (auto f = enter(FsOp::symlink)) co_return std::unexpected(*f);
  std::lock_guard lock(mu_);
  auto dir = directory(dirid);
  if (!dir) co_return std::unexpected(dir.error());
  std::string name = key(linkname);
  if (bad_name(name)) co_return std::unexpected(nfsstat3::NFS3ERR_INVAL);
  if ((*dir)->children.contains(name)) co_return std::unexpected(nfsstat3::NFS3ERR_EXIST);
  // The mode defaults to 0777 and the owner to set_new_owner()'s. The size and times in attr are
  // not used.
  fileid3 id = make_node(dirid, name, ftype3::NF3LNK, attr.mode.value_or(0777) & 07777,
                         attr.uid.value_or(new_uid_), attr.gid.value_or(new_gid_));
  Node& n = *node(id);
  // The size is the target's byte length.
  n.target = key(symlink);
  n.attr.size = n.attr.used = n.target.size();
  co_return std::pair{id, n.attr};
}

boost::asio::awaitable<NfsResult<nfspath3>> MemFs::readlink(fileid3 id) {
  if (auto f = enter(FsOp::readlink)) co_return std::unexpected(*f);
  std::lock_guard lock(mu_);
  const Node* n = node(id);
  if (!n) co_return std::unexpected(nfsstat3::NFS3ERR_STALE);
  // Any node other than a symlink answers INVAL.
  if (n->attr.ftype != ftype3::NF3LNK) co_return std::unexpected(nfsstat3::NFS3ERR_INVAL);
  co_return nfsstring::from(n->target);
}

bool MemFs::unstable_writes() {
  enter(FsOp::unstable_writes);
  return unstable_;
}

boost::asio::awaitable<NfsResult<void>> MemFs::commit(fileid3 id) {
  if (auto f = enter(FsOp::commit)) co_return std::unexpected(*f);
  std::lock_guard lock(mu_);
  // Only checks that the node exists; the data is already in memory.
  if (!node(id)) co_return std::unexpected(nfsstat3::NFS3ERR_STALE);
  co_return NfsResult<void>{};
}

boost::asio::awaitable<NfsResult<void>> MemFs::commit_stable_write(fileid3 id, uint64_t offset,
                                                                   uint32_t count) {
  {
    std::lock_guard lock(mu_);
    // Logged before enter(), so calls that then fail by injection or STALE still appear. The first
    // lock is released before enter(), which takes mu_ itself.
    stable_write_log_.push_back({id, offset, count});
  }
  if (auto f = enter(FsOp::commit_stable_write)) co_return std::unexpected(*f);
  std::lock_guard lock(mu_);
  if (!node(id)) co_return std::unexpected(nfsstat3::NFS3ERR_STALE);
  co_return NfsResult<void>{};
}

boost::asio::awaitable<NfsResult<fsinfo3>> MemFs::fsinfo(fileid3 root_fileid) {
  if (auto f = enter(FsOp::fsinfo)) co_return std::unexpected(*f);
  auto r = co_await NFSFileSystem::fsinfo(root_fileid);
  co_return r;
}

nfs_fh3 MemFs::id_to_fh(fileid3 id) {
  enter(FsOp::id_to_fh);
  nfs_fh3 fh;
  fh.data.resize(8);
  // Little-endian bytes of the id. For example, id 0x0102 gives 02 01 00 00 00 00 00 00. The
  // node's existence is not checked here.
  for (int i = 0; i < 8; ++i) fh.data[i] = static_cast<uint8_t>(id >> (8 * i));
  return fh;
}

NfsResult<fileid3> MemFs::fh_to_id(const nfs_fh3& fh) {
  if (auto f = enter(FsOp::fh_to_id)) return std::unexpected(*f);
  // Any length other than 8 answers BADHANDLE; a well-formed handle for an id not in the tree
  // answers STALE.
  if (fh.data.size() != 8) return std::unexpected(nfsstat3::NFS3ERR_BADHANDLE);
  fileid3 id = 0;
  for (int i = 0; i < 8; ++i) id |= fileid3{fh.data[i]} << (8 * i);
  std::lock_guard lock(mu_);
  if (!node(id)) return std::unexpected(nfsstat3::NFS3ERR_STALE);
  return id;
}

boost::asio::awaitable<NfsResult<fileid3>> MemFs::path_to_id(std::vector<uint8_t> path) {
  if (auto f = enter(FsOp::path_to_id)) co_return std::unexpected(*f);
  auto r = co_await NFSFileSystem::path_to_id(std::move(path));
  co_return r;
}

writeverf3 MemFs::serverid() {
  enter(FsOp::serverid);
  std::lock_guard lock(mu_);
  // Answers the verifier from the constructor or from the last set_serverid().
  return serverid_;
}

}  // namespace quillport::testing
