// mount_nfs HOST:/PATH DIRECTORY: mounts an NFS version 3 export (over TCP)
// at DIRECTORY as a FUSE file system, as the system's NFS mount would.
//
// The program returns once the mount answers: a child process connects,
// mounts and serves (in a session of its own once the mount is live); the
// parent waits for its report and exits 0, or prints the child's error and
// exits 1. The child keeps serving until the file
// system is unmounted (fusermount3 -u, umount), commits what is still
// uncommitted, and exits.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <nfsc/libnfs-raw.h>

#include "linux/mount_nfs/mount_nfs_client.h"
#include "linux/mount_nfs/mount_nfs_fs.h"
#include "linux/mount_nfs/mount_nfs_options.h"
#include "linux/mount_nfs/mount_nfs_rpc.h"

namespace mount_nfs {
namespace {

// How long the mount may take before it is reported as failed.
constexpr auto kMountDeadline = std::chrono::seconds(15);
// How long the final commit at unmount keeps trying.
constexpr auto kFinalCommitDeadline = std::chrono::seconds(60);
// Enough for the FUSE threads' calls and the read-ahead's side by side.
constexpr size_t kConnections = 16;

#ifndef FUSE_SUPER_MAGIC
#define FUSE_SUPER_MAGIC 0x65735546
#endif

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Waits until `dir` is this FUSE mount's root and answers through it.
bool mount_answers(const std::string& dir, fuse_session* se, Clock::time_point deadline) {
  while (Clock::now() < deadline && !fuse_session_exited(se)) {
    struct statfs fs {};
    struct stat st {};
    if (::statfs(dir.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC && ::stat(dir.c_str(), &st) == 0 &&
        st.st_ino == FUSE_ROOT_ID)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The child: mounts, reports "OK" or an error line on `report`, serves.
int serve(const MountRequest& req, int report) {
  // Every 1 MiB READ and WRITE passes buffers of about a MiB through the
  // allocator (libnfs's records, the FUSE threads' data). Above its default
  // threshold glibc maps each one fresh and unmaps it when freed: hundreds
  // of page faults and the zeroing of every page per call. From the heap,
  // and kept there, they are reused.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  const std::string what = "can't mount " + req.export_path + " from " + req.host + " onto " + req.mount_dir + ": ";
  const auto deadline = Clock::now() + kMountDeadline;

  auto root = mount_export({req.host, req.mount_port, MOUNT_PROGRAM, MOUNT_V3}, req.export_path, deadline);
  if (!root) {
    write_all(report, what + root.error());
    return 1;
  }

  std::atomic<fuse_session*> session{nullptr};
  std::atomic<bool> final_commit{false};
  Pool pool({req.host, req.nfs_port, NFS_PROGRAM, NFS_V3}, kConnections, [&] {
    // Once the kernel has let go of the mount, calls waiting for the server
    // give up, so that the FUSE workers can end; the final commit then gets
    // its own deadline.
    fuse_session* se = session.load();
    return se && !final_commit.load() && fuse_session_exited(se);
  });
  NfsClient client(pool);
  {
    // The root must answer before anything is mounted.
    std::string error;
    GETATTR3args args{};
    args.object.data.data_len = static_cast<u_int>(root->size());
    args.object.data.data_val = root->data();
    int status = -1;
    auto r = pool.call([&](rpc_context* rpc, rpc_cb cb, void* priv) { return rpc_nfs3_getattr_async(rpc, cb, &args, priv); },
                       [&](void* data) { status = static_cast<GETATTR3res*>(data)->status; }, deadline);
    if (!r) {
      write_all(report, what + r.error());
      return 1;
    }
    if (status != NFS3_OK) {
      write_all(report, what + std::strerror(errno_of_nfsstat(status)));
      return 1;
    }
  }

  Bridge bridge(client, *root);
  const std::string fuse_opts = "fsname=" + req.host + ":" + req.export_path +
                                ",subtype=nfs,max_read=" + std::to_string(kMaxTransfer);
  std::vector<std::string> argv_s{"mount_nfs", "-o", fuse_opts};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_session* se = fuse_session_new(&args, &Bridge::operations(), sizeof(fuse_lowlevel_ops), &bridge);
  if (!se) {
    write_all(report, what + "cannot start the FUSE session");
    return 1;
  }
  if (fuse_session_mount(se, req.mount_dir.c_str()) != 0) {
    fuse_session_destroy(se);
    write_all(report, what + "the FUSE mount failed");
    return 1;
  }
  session = se;
  fuse_set_signal_handlers(se);

  std::thread reporter([&] {
    if (mount_answers(req.mount_dir, se, deadline)) {
      // Only a live mount leaves the caller's process group: until here a
      // kill of that group (a stopped mount) ends this process too, and
      // from here on an unmount ends it.
      ::setsid();
      write_all(report, "OK");
    } else {
      write_all(report, what + "the mount does not answer");
      // Ends the loop as a signal does (the workers sit in reads that only
      // a signal or the unmount interrupts).
      ::kill(::getpid(), SIGTERM);
    }
    ::close(report);
    // Nothing more goes to the caller's output: whoever started us may wait
    // for it to close.
    set_log_to_syslog();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
  });

  fuse_loop_config* cfg = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(cfg, 32);
  fuse_loop_cfg_set_idle_threads(cfg, 8);
  fuse_session_loop_mt(se, cfg);
  fuse_loop_cfg_destroy(cfg);
  reporter.join();

  fuse_session_unmount(se);
  final_commit = true;
  const bool committed = bridge.finish(Clock::now() + kFinalCommitDeadline);
  fuse_remove_signal_handlers(se);
  session = nullptr;
  fuse_session_destroy(se);
  return committed ? 0 : 1;
}

}  // namespace
}  // namespace mount_nfs

int main(int argc, char** argv) {
  using namespace mount_nfs;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto req = parse_command_line(args);
  if (!req) {
    std::fprintf(stderr, "mount_nfs: %s\n", req.error().c_str());
    return 1;
  }
  char resolved[PATH_MAX];
  struct stat st {};
  if (!::realpath(req->mount_dir.c_str(), resolved) || ::stat(resolved, &st) != 0) {
    std::fprintf(stderr, "mount_nfs: %s: %s\n", req->mount_dir.c_str(), std::strerror(errno));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "mount_nfs: %s: %s\n", req->mount_dir.c_str(), std::strerror(ENOTDIR));
    return 1;
  }
  req->mount_dir = resolved;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "mount_nfs: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "mount_nfs: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    ::close(fds[0]);
    if (::chdir("/") != 0) {
      // Serving does not depend on the working directory.
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::_Exit(serve(*req, fds[1]));
  }

  ::close(fds[1]);
  std::string reply;
  // The child bounds its own wait; this one only guards against a child
  // that hangs outright.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(child, SIGKILL);
      reply = "can't mount " + req->export_path + " from " + req->host + " onto " + req->mount_dir +
              ": no answer in time";
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[512];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    reply.append(buf, static_cast<size_t>(got));
  }
  if (reply == "OK") return 0;
  int status = 0;
  ::waitpid(child, &status, 0);
  if (reply.empty()) reply = "the mount process ended without a report";
  std::fprintf(stderr, "mount_nfs: %s\n", reply.c_str());
  return 1;
}
