// The XPC stand-in on Linux: a Unix stream socket in the abstract namespace,
// one frame per dictionary, a reader and a writer thread per connection, and
// a pool of threads as the global concurrent queue.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "daemon/xpc_frame.h"
#include "daemon/xpc_transport.h"

namespace orvod::xpc {

using nlohmann::json;

namespace {

// Requests of one connection whose reply is not yet written. Past this the
// connection is not read until replies drain, so a peer that sends without
// reading its replies holds a bounded amount of memory.
constexpr size_t kMaxOutstanding = 32;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = [] {
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (auto existing = spdlog::get("orvod::xpc")) return existing;
    auto l = std::make_shared<spdlog::logger>("orvod::xpc");  // no sinks: seen only where one is added
    spdlog::register_logger(l);
    return l;
  }();
  return logger;
}

void name_thread(const char* name) {
  (void)::pthread_setname_np(::pthread_self(), name);  // a name is a courtesy; failing to set one is fine
}

}  // namespace

// ---- Dictionary ----

struct Dictionary::Rep {
  json map = json::object();
  // Held by a received message and by its reply: the request counts as
  // outstanding on its connection until both are gone.
  std::shared_ptr<void> ticket;
};

Dictionary::Dictionary() : rep_(std::make_unique<Rep>()) {}
Dictionary::Dictionary(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
Dictionary::~Dictionary() = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;

uint64_t Dictionary::get_uint64(std::string_view key) const {
  auto it = rep_->map.find(key);
  if (it == rep_->map.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // MessagePack's signed forms of a non-negative value read alike.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

const std::vector<uint8_t>* Dictionary::get_data(std::string_view key) const {
  auto it = rep_->map.find(key);
  if (it == rep_->map.end() || !it->is_binary() || it->get_binary().has_subtype()) return nullptr;
  return &it->get_binary();
}

void Dictionary::set_int64(std::string_view key, int64_t value) { rep_->map[std::string(key)] = value; }

void Dictionary::set_data(std::string_view key, std::vector<uint8_t> bytes) {
  rep_->map[std::string(key)] = json::binary(std::move(bytes));
}

std::optional<Dictionary> create_reply(const Dictionary& message) {
  auto rep = std::make_unique<Dictionary::Rep>();
  rep->ticket = message.rep_->ticket;
  auto it = message.rep_->map.find(kReplyKey);
  if (it != message.rep_->map.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<int64_t>() >= 0))
    rep->map[std::string(kReplyKey)] = it->get<uint64_t>();
  return Dictionary(std::move(rep));
}

// ---- Connection ----

struct Connection::Impl {
  explicit Impl(int socket) : fd(socket) {}
  ~Impl() { ::close(fd); }

  struct Outgoing {
    std::vector<uint8_t> frame;
    std::shared_ptr<void> ticket;
  };

  void read_loop(std::shared_ptr<Impl> self);
  void write_loop();
  // Ends the connection at once: the peer sees it closed, replies not yet
  // written are dropped.
  void break_off(std::unique_lock<std::mutex>& held);

  const int fd;  // owned
  EventHandler handler;  // used by the reader thread only; dropped when it ends

  std::mutex mu;  // guards the members below; never held while a ticket is released
  std::condition_variable cv;
  std::deque<Outgoing> queue;
  size_t outstanding = 0;
  bool reader_done = false;
  bool broken = false;
};

namespace {

// One outstanding request of a connection.
struct Slot {
  explicit Slot(std::shared_ptr<Connection::Impl> c) : conn(std::move(c)) {
    std::lock_guard lock(conn->mu);
    ++conn->outstanding;
  }
  ~Slot() {
    {
      std::lock_guard lock(conn->mu);
      --conn->outstanding;
    }
    conn->cv.notify_all();
  }
  std::shared_ptr<Connection::Impl> conn;
};

}  // namespace

void Connection::Impl::break_off(std::unique_lock<std::mutex>& held) {
  broken = true;
  ::shutdown(fd, SHUT_RDWR);
  auto dropped = std::move(queue);
  queue.clear();
  held.unlock();
  cv.notify_all();
  dropped.clear();  // releases tickets, which take the lock
  held.lock();
}

void Connection::Impl::read_loop(std::shared_ptr<Impl> self) {
  name_thread("xpc-read");
  std::string why;
  for (;;) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return outstanding < kMaxOutstanding || broken; });
      if (broken) {
        why = "connection closed";
        break;
      }
    }
    auto frame = read_frame(fd);
    if (!frame) {
      why = frame.error().text;
      if (frame.error().protocol) {
        log()->warn("closing connection: {}", why);
        std::unique_lock lock(mu);
        break_off(lock);
      }
      break;
    }
    auto map = decode_map(*frame);
    frame->clear();
    frame->shrink_to_fit();
    if (!map) {
      why = map.error();
      log()->warn("closing connection: {}", why);
      std::unique_lock lock(mu);
      break_off(lock);
      break;
    }
    auto rep = std::make_unique<Dictionary::Rep>();
    rep->map = std::move(*map);
    rep->ticket = std::make_shared<Slot>(self);
    handler(Event{std::nullopt, std::make_shared<const Dictionary>(Dictionary(std::move(rep))), {}});
  }
  handler(Event{std::nullopt, nullptr, why});
  handler = nullptr;  // the handler may hold this connection
  {
    std::lock_guard lock(mu);
    reader_done = true;
  }
  cv.notify_all();
}

void Connection::Impl::write_loop() {
  name_thread("xpc-write");
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait(lock, [&] { return !queue.empty() || broken || (reader_done && outstanding == 0); });
    if (queue.empty()) return;  // nothing more can come
    Outgoing out = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    const bool ok = write_all(fd, out.frame.data(), out.frame.size());
    out = {};  // releases the ticket without the lock
    lock.lock();
    if (!ok && !broken) {
      log()->info("closing connection: the peer stopped reading replies");
      break_off(lock);
    }
  }
}

void Connection::set_event_handler(EventHandler handler) { impl_->handler = std::move(handler); }

void Connection::activate() {
  std::thread([impl = impl_] { impl->read_loop(impl); }).detach();
  std::thread([impl = impl_] { impl->write_loop(); }).detach();
}

void Connection::send(Dictionary reply) const {
  Impl::Outgoing out;
  auto frame = encode_frame(reply.rep_->map);
  out.ticket = std::move(reply.rep_->ticket);
  std::unique_lock lock(impl_->mu);
  if (impl_->broken) return;  // the ticket goes after the lock
  if (!frame) {
    log()->warn("closing connection: {}", frame.error());
    impl_->break_off(lock);
    return;
  }
  out.frame = std::move(*frame);
  impl_->queue.push_back(std::move(out));
  lock.unlock();
  impl_->cv.notify_all();
}

// ---- Listener ----

struct Listener::Impl {
  std::string name;
  std::string requirement;
  EventHandler handler;
  int fd = -1;

  void accept_loop();
};

Listener Listener::mach_service(std::string name) {
  auto* impl = new Impl;
  impl->name = std::move(name);
  return Listener(impl);
}

bool Listener::set_peer_requirement(std::string requirement) {
  // Nothing here can check a code signature; an empty requirement would
  // admit anything, so it is refused as the platform would refuse it.
  if (requirement.empty()) return false;
  impl_->requirement = std::move(requirement);
  return true;
}

void Listener::set_event_handler(EventHandler handler) { impl_->handler = std::move(handler); }

std::expected<void, std::string> Listener::activate() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a NUL byte, then the name's bytes (no terminator).
  if (impl_->name.size() > sizeof addr.sun_path - 1) return std::unexpected("service name too long");
  std::memcpy(addr.sun_path + 1, impl_->name.data(), impl_->name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + impl_->name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::strerror(err));
  }
  impl_->fd = fd;
  std::thread([impl = impl_] { impl->accept_loop(); }).detach();
  return {};
}

void Listener::Impl::accept_loop() {
  name_thread("xpc-accept");
  const uid_t self = ::geteuid();
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      log()->warn("accept failed: {}", std::strerror(errno));
      std::this_thread::sleep_for(kAcceptBackoff);  // out of descriptors or memory: let others finish
      continue;
    }
    ucred cred{};
    socklen_t n = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0) {
      log()->warn("refused a peer whose credentials cannot be read: {}", std::strerror(errno));
      ::close(c);
      continue;
    }
    // Stands in for the code-signing requirement: this user or root only.
    if (cred.uid != self && cred.uid != 0) {
      log()->warn("refused peer pid {} uid {}: does not meet {}", cred.pid, cred.uid, requirement);
      ::close(c);
      continue;
    }
    handler(Event{Connection(std::make_shared<Connection::Impl>(c)), nullptr, {}});
  }
}

// ---- Queue and threads ----

void dispatch_async(int /*qos_class: one pool serves every class here*/, std::move_only_function<void()> job) {
  static auto* pool = new boost::asio::thread_pool(std::max(32u, 4 * std::thread::hardware_concurrency()));
  boost::asio::post(*pool, std::move(job));
}

void pause_forever() {
  for (;;) ::pause();
}

}  // namespace orvod::xpc
