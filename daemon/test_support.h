// Helpers shared by the daemon's tests: scratch directories, files, running a
// coroutine to completion.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nfsc/libnfs.h>

#include "util/read_file.h"
#include "util/testing/temp_dir.h"

extern char** environ;

namespace orvod::testing {

// The daemon tests' name for the shared temporary folder.
using ScratchDir = orvolan::testing::TempDir;

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  const std::string text = orvolan::read_file(p.string());
  return {text.begin(), text.end()};
}

// As much of the file as could be read: also one under /proc whose process
// goes away meanwhile.
inline std::string read_text(const std::filesystem::path& p) { return orvolan::read_file(p.string()); }

inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> le64s(const std::vector<uint64_t>& values) {
  std::vector<uint8_t> out;
  for (uint64_t v : values)
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
  return out;
}

// Runs one coroutine on `io` until it completes and returns its result.
template <typename T>
T run_sync(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

// The daemon of the same build tree: tests know the tree's root; other
// programs (benchmarks) find it beside their own folder.
inline std::string orvod_binary() {
#ifdef ORVOLAN_BINARY_DIR
  return (std::filesystem::path(ORVOLAN_BINARY_DIR) / "daemon" / "orvod").string();
#else
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "daemon" / "orvod").string();
#endif
}

// A port on 127.0.0.1 that was free a moment ago (the kernel's pick).
inline uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Total bytes that the files below `dir` occupy on disk.
inline uint64_t disk_usage(const std::filesystem::path& dir) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += uint64_t(st.st_blocks) * 512;
  }
  return total;
}

// One run of the daemon binary with its standard error in a file.
class Daemon {
 public:
  Daemon(std::vector<std::string> args, const std::filesystem::path& stderr_file,
         std::map<std::string, std::optional<std::string>> env = {})
      : stderr_file_(stderr_file) {
    std::vector<std::string> argv_s{orvod_binary()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto name = kv.substr(0, kv.find('='));
      if (!env.contains(name)) env_s.push_back(kv);
    }
    for (const auto& [k, v] : env)
      if (v) env_s.push_back(k + "=" + *v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv_s[0]);
  }
  ~Daemon() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  std::string err() const { return read_text(stderr_file_); }
  void signal(int sig) { ::kill(pid_, sig); }

  // Waits until standard error holds `text` (true) or the daemon ended or
  // `limit` passed (false).
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      if (exited()) return err().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  // The wait status, or nothing when it has not ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return status_;
  }
  // The exit code, or -signal when killed by a signal, or nothing.
  std::optional<int> exit_code(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto st = wait(limit);
    if (!st) return std::nullopt;
    if (WIFEXITED(*st)) return WEXITSTATUS(*st);
    if (WIFSIGNALED(*st)) return -WTERMSIG(*st);
    return std::nullopt;
  }

 private:
  std::filesystem::path stderr_file_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A real NFS client (libnfs) with "disk.img" open for reading and writing.
class NfsDisk {
 public:
  explicit NfsDisk(uint16_t port, std::optional<int> uid = std::nullopt) {
    nfs_ = nfs_init_context();
    if (!nfs_) throw std::runtime_error("nfs_init_context");
    nfs_set_timeout(nfs_, 20000);
    std::string url = "nfs://127.0.0.1//?nfsport=" + std::to_string(port) + "&mountport=" + std::to_string(port);
    if (uid) url += "&uid=" + std::to_string(*uid) + "&gid=" + std::to_string(*uid);
    nfs_url* u = nfs_parse_url_dir(nfs_, url.c_str());
    if (!u) throw std::runtime_error(std::string("bad url: ") + nfs_get_error(nfs_));
    const int m = nfs_mount(nfs_, u->server, u->path);
    nfs_destroy_url(u);
    if (m != 0) {
      error_ = nfs_get_error(nfs_);
      return;
    }
    if (nfs_open(nfs_, "/disk.img", O_RDWR, &fh_) != 0) error_ = nfs_get_error(nfs_);
  }
  ~NfsDisk() {
    if (fh_) nfs_close(nfs_, fh_);
    if (nfs_) nfs_destroy_context(nfs_);
  }
  NfsDisk(const NfsDisk&) = delete;
  NfsDisk& operator=(const NfsDisk&) = delete;

  bool ok() const { return fh_ != nullptr; }
  const std::string& error() const { return error_; }

  // Whole transfers in pieces of at most 1 MiB; false on any failure.
  bool write(uint64_t offset, const std::vector<uint8_t>& data) {
    size_t done = 0;
    while (done < data.size()) {
      const size_t n = std::min<size_t>(data.size() - done, 1 << 20);
      int r = nfs_pwrite(nfs_, fh_, offset + done, n, data.data() + done);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  std::optional<std::vector<uint8_t>> read(uint64_t offset, size_t count) {
    std::vector<uint8_t> out(count);
    size_t done = 0;
    while (done < count) {
      const size_t n = std::min<size_t>(count - done, 1 << 20);
      int r = nfs_pread(nfs_, fh_, offset + done, n, out.data() + done);
      if (r < 0) return std::nullopt;
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    out.resize(done);
    return out;
  }
  // COMMIT.
  bool commit() { return nfs_fsync(nfs_, fh_) == 0; }
  std::optional<uint64_t> size() {
    struct nfs_stat_64 st {};
    if (nfs_fstat64(nfs_, fh_, &st) != 0) return std::nullopt;
    return st.nfs_size;
  }

 private:
  nfs_context* nfs_ = nullptr;
  nfsfh* fh_ = nullptr;
  std::string error_;
};

}  // namespace orvod::testing
