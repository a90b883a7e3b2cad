/*
 * Drives the server with the libnfs client. run_command shells out and captures standard output.
 * LibnfsMount owns an nfs_context and its parsed URL, mounting in the constructor and freeing both
 * in the destructor. libnfs_guarded_create sends one raw NFSv3 CREATE through the mount's RPC
 * context, then pumps that context with poll until the callback fires or a deadline passes.
 */
#include "nfs/testing/libnfs_client.h"

#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw.h>
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace quillport::testing {

CommandResult run_command(const std::string& command_line) {
  CommandResult r;
  // If popen fails, the result keeps exit_status -1 and empty output.
  FILE* p = ::popen(command_line.c_str(), "r");
  if (!p) return r;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.insert(r.out.end(), buf, buf + n);
  int status = ::pclose(p);
  // A child ended by a signal also reports -1.
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

LibnfsMount::LibnfsMount(const std::string& url) {
  nfs_ = nfs_init_context();
  // Each step stops at the first failure, leaving mounted_ false; the destructor frees only what
  // was created.
  if (!nfs_) return;
  url_ = nfs_parse_url_dir(nfs_, url.c_str());
  if (!url_) return;
  mounted_ = nfs_mount(nfs_, url_->server, url_->path) == 0;
}

LibnfsMount::~LibnfsMount() {
  if (url_) nfs_destroy_url(url_);
  if (nfs_) nfs_destroy_context(nfs_);
}

std::string LibnfsMount::error() const {
  // "no context" is answered when nfs_init_context failed; otherwise libnfs's last error text,
  // empty when it has none.
  if (!nfs_) return "no context";
  const char* e = nfs_get_error(nfs_);
  return e ? e : "";
}

namespace {

// Shared with on_create through private_data. nfs_status stays -1 unless a successful reply
// carrying data arrives.
struct Pending {
  bool done = false;
  int nfs_status = -1;
};

void on_create(rpc_context*, int status, void* data, void* private_data) {
  auto* p = static_cast<Pending*>(private_data);
  // done is set on every completion, including RPC errors, so the wait loop stops either way.
  p->done = true;
  if (status == RPC_STATUS_SUCCESS && data) {
    p->nfs_status = static_cast<int>(static_cast<CREATE3res*>(data)->status);
  }
}

}  // namespace

int libnfs_guarded_create(const LibnfsMount& mount, const std::vector<uint8_t>& dir_handle,
                          const std::string& name) {
  rpc_context* rpc = nfs_get_rpc_context(mount.get());
  // args holds raw pointers into these local copies, which stay alive for the whole call and wait.
  std::vector<char> fh(dir_handle.begin(), dir_handle.end());
  std::string filename = name;
  CREATE3args args;
  // Zeroing leaves every field not set below, including the create attributes, at zero.
  std::memset(&args, 0, sizeof args);
  args.where.dir.data.data_len = static_cast<u_int>(fh.size());
  args.where.dir.data.data_val = fh.data();
  args.where.name = filename.data();
  args.how.mode = GUARDED;
  Pending pending;
  if (rpc_nfs3_create_async(rpc, on_create, &args, &pending) != 0) return -1;
  // Each poll waits at most 100 ms, so the deadline is rechecked several times a second. After 20
  // seconds without a reply, -1 is answered.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pending.done && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    if (::poll(&pfd, 1, 100) < 0) return -1;
    if (rpc_service(rpc, pfd.revents) < 0) return -1;
  }
  return pending.nfs_status;
}

}  // namespace quillport::testing
