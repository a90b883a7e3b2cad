/*
 * Wraps libnfs raw RPC contexts in connections that each run one call at a time, and a pool that
 * lends those connections to threads and retries on failure. Connection::open and Connection::call
 * each pass a Waiter on the stack as the callback's private pointer. Connection::wait then runs
 * poll and rpc_service until that Waiter is marked done or the deadline passes. Any transport
 * failure drops the context, so the connection reports itself broken, and Pool::run opens a fresh
 * one on its next attempt. idle_ is guarded by mu_, and outage_ by outage_mu_, so each outage logs
 * one line as it starts and one as it ends.
 */
#include "linux/mount_nfs/mount_nfs_rpc.h"

#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include <nfsc/libnfs-raw.h>

namespace mount_nfs {
namespace {

// Set by set_log_to_syslog and read by log_event from any thread, hence atomic.
std::atomic<bool> g_syslog{false};

// Every context gets its own range of transaction ids. The server filters
// retransmissions by (xid, client address); a resent call goes out on a new
// connection with a new id, and ids never repeat within a run.
uint32_t next_xid_base() {
  static std::atomic<uint32_t> base{static_cast<uint32_t>(std::random_device{}())};
  // Each call advances the shared base by 2^22. If the random start is 100, the first context gets
  // 100 and the next gets 4194404.
  return base.fetch_add(1u << 22);
}

// libnfs's text for the last error of `rpc`, which may be none.
std::string error_text(rpc_context* rpc, const char* fallback) {
  const char* e = rpc_get_error(rpc);
  // An empty message counts as none, so the fallback is returned.
  return e && *e ? std::string(e) : std::string(fallback);
}

}  // namespace

void log_event(const std::string& line) {
  if (g_syslog.load()) {
    ::syslog(LOG_NOTICE, "%s", line.c_str());
  } else {
    std::fprintf(stderr, "mount_nfs: %s\n", line.c_str());
  }
}

void set_log_to_syslog() {
  ::openlog("mount_nfs", LOG_PID, LOG_DAEMON);
  g_syslog = true;
}

struct Connection::Waiter {
  const ReplySink* sink = nullptr;
  bool done = false;
  int status = RPC_STATUS_SUCCESS;
  std::string error;

  // The completion callback for every call, with priv pointing at the Waiter. It sets done first
  // so that wait stops looping. A success reaches the sink only when one is set, and open leaves
  // it null.
  static void callback(rpc_context*, int status, void* data, void* priv) {
    auto* w = static_cast<Waiter*>(priv);
    w->done = true;
    w->status = status;
    if (status == RPC_STATUS_SUCCESS) {
      if (w->sink) (*w->sink)(data);
    } else if (status == RPC_STATUS_ERROR && data) {
      w->error = static_cast<const char*>(data);
    } else if (status == RPC_STATUS_TIMEOUT) {
      w->error = "timed out";
    } else {
      w->error = "cancelled";
    }
  }
};

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const Endpoint& ep,
                                                                       Clock::time_point deadline) {
  rpc_context* rpc = rpc_init_context();
  if (!rpc) return std::unexpected(std::string("cannot create an RPC context"));
  rpc_set_next_xid(rpc, next_xid_base());
  // From here c owns the context, so every early return below frees it through the destructor.
  std::unique_ptr<Connection> c(new Connection(rpc));
  Waiter w;
  const int started =
      ep.port ? rpc_connect_port_async(rpc, ep.host.c_str(), *ep.port, ep.program, ep.version, &Waiter::callback, &w)
              : rpc_connect_program_async(rpc, ep.host.c_str(), ep.program, ep.version, &Waiter::callback, &w);
  if (started != 0) return std::unexpected(error_text(rpc, "cannot connect"));
  if (auto r = c->wait(w, deadline); !r) return std::unexpected(r.error());
  if (w.status != RPC_STATUS_SUCCESS) return std::unexpected(w.error);
  return c;
}

Connection::~Connection() { drop(); }

// Calling this again is harmless, because rpc_ is null after the first call and broken() reads
// that.
void Connection::drop() {
  // Destroying the context completes every call still queued on it (as
  // cancelled); their waiters are alive on the callers' stacks.
  if (rpc_) rpc_destroy_context(rpc_);
  rpc_ = nullptr;
}

std::expected<void, std::string> Connection::call(const CallStart& start, const ReplySink& sink,
                                                  Clock::time_point deadline) {
  if (!rpc_) return std::unexpected(std::string("connection is broken"));
  Waiter w;
  w.sink = &sink;
  // A nonzero return means libnfs did not queue the call. Its text is read before drop, which
  // destroys the context the text lives in.
  if (start(rpc_, &Waiter::callback, &w) != 0) {
    std::string e = error_text(rpc_, "cannot send the call");
    drop();
    return std::unexpected(e);
  }
  // wait has already dropped the connection on each of its failures.
  if (auto r = wait(w, deadline); !r) return r;
  // An RPC error, timeout or cancel breaks the connection for good. A reply carrying any NFS
  // status counts as success here.
  if (w.status != RPC_STATUS_SUCCESS) {
    drop();
    return std::unexpected(w.error);
  }
  return {};
}

std::expected<void, std::string> Connection::wait(Waiter& w, Clock::time_point deadline) {
  while (!w.done) {
    const auto now = Clock::now();
    if (now >= deadline) {
      drop();
      return std::unexpected(std::string("no answer in time"));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The fd and events are fetched anew each pass, because servicing may change what the context
    // waits for.
    pollfd p{rpc_get_fd(rpc_), static_cast<short>(rpc_which_events(rpc_)), 0};
    // The wait is the time left clamped to 1..1000 ms. With 2500 ms left it polls for 1000 ms, and
    // with under 1 ms left (0 after truncation) it polls for 1 ms, so the deadline is rechecked at
    // least each second without a zero-timeout spin.
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string e = std::strerror(errno);
      drop();
      return std::unexpected(e);
    }
    if (n == 0) continue;
    if (rpc_service(rpc_, p.revents) < 0) {
      std::string e = error_text(rpc_, "connection lost");
      drop();
      return std::unexpected(e);
    }
  }
  return {};
}

Pool::Pool(Endpoint ep, size_t size, std::function<bool()> abandon)
    : ep_(std::move(ep)), size_(size), abandon_(std::move(abandon)) {
  // The pool starts with size_ null slots, and connections open lazily in run. With size 0,
  // acquire would wait forever.
  idle_.resize(size_);
}

Pool::~Pool() = default;

std::unique_ptr<Connection> Pool::acquire() {
  std::unique_lock lock(mu_);
  // Slots come from the back, so connected ones (pushed to the back) are taken before null ones
  // (inserted at the front).
  free_cv_.wait(lock, [&] { return !idle_.empty(); });
  auto c = std::move(idle_.back());
  idle_.pop_back();
  return c;
}

void Pool::release(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(mu_);
    // A connected one goes to the back, so that the next caller takes it
    // before opening another.
    if (c && !c->broken())
      idle_.push_back(std::move(c));
    else
      idle_.insert(idle_.begin(), nullptr);
  }
  // One returned slot wakes one waiter in acquire.
  free_cv_.notify_one();
}

std::expected<void, std::string> Pool::run(const std::function<std::expected<void, std::string>(Connection&)>& op,
                                           std::optional<Clock::time_point> give_up) {
  auto pause = std::chrono::milliseconds(50);
  std::string last;
  for (;;) {
    // abandon is checked before each attempt. The error is the last failure, or "unmounted" if no
    // attempt has failed yet.
    if (abandon_()) return std::unexpected(last.empty() ? std::string("unmounted") : last);
    auto c = acquire();
    std::expected<void, std::string> r;
    // For a null slot or a broken connection, open a new one with a 10 s deadline. A failed open
    // counts as a failed attempt.
    if (!c || c->broken()) {
      auto opened = Connection::open(ep_, Clock::now() + std::chrono::seconds(10));
      if (opened) {
        c = std::move(*opened);
      } else {
        c.reset();
        r = std::unexpected(opened.error());
      }
    }
    if (c) r = op(*c);
    // The slot always goes back, even when null, so the pool keeps size_ entries.
    release(std::move(c));
    if (r) {
      std::lock_guard lock(outage_mu_);
      if (outage_) {
        outage_ = false;
        log_event("server " + ep_.host + " OK");
      }
      return {};
    }
    last = r.error();
    {
      std::lock_guard lock(outage_mu_);
      if (!outage_) {
        outage_ = true;
        log_event("server " + ep_.host + " not responding (" + last + "), still trying");
      }
    }
    // Sleep in short slices so that an unmount is noticed soon.
    const auto until = Clock::now() + pause;
    for (;;) {
      const auto now = Clock::now();
      // give_up is only checked after a failure, so the first attempt always runs.
      if (give_up && now >= *give_up) return std::unexpected(last);
      if (now >= until || abandon_()) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
    // The pause grows 50, 100, 200, 400 ms and then stays at 500 ms.
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(500));
  }
}

std::expected<void, std::string> Pool::call(const CallStart& start, const ReplySink& sink,
                                            std::optional<Clock::time_point> give_up) {
  // Each attempt takes its 60 s deadline from when it starts, so a retry after a timeout may wait
  // another 60 s.
  return run([&](Connection& c) { return c.call(start, sink, Clock::now() + kCallTimeout); }, give_up);
}

}  // namespace mount_nfs
