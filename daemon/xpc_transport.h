// The platform's XPC interface, as much of it as the block service uses: a
// listener for a named service with a peer requirement, connections with an
// event handler, request and reply dictionaries, and the global concurrent
// work queue. The service calls these in the order the platform's own calls
// would be made; the Linux side (xpc_transport_linux.cc) is a local socket.
//
// Linux transport: the service is a Unix stream socket in the abstract
// namespace named by the service name. Each dictionary is one frame: a
// 32-bit little-endian length of what follows, then a MessagePack map with
// string keys. Values keep their MessagePack types: unsigned integers,
// negative integers, binary data (the "data" type), and others that the
// service reads as missing. A non-negative signed integer cannot be told from
// an unsigned one and reads alike. A request may carry the unsigned integer
// kReplyKey; its reply carries the same value, so a client can match replies,
// which go out in the order their requests complete.
//
// The peer requirement is kept as given; Linux has no code signatures, so a
// peer must run as this process's user or as root, and any other is closed at
// accept.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvod::xpc {

// The transport's own key in requests and replies (not a service key).
inline constexpr std::string_view kReplyKey = "xpc_reply_id";
// The largest frame either side sends or accepts: 16 MiB of data plus keys.
inline constexpr uint32_t kMaxFrame = (16u << 20) + 4096;

// A dictionary of the value types the service uses. Not safe for concurrent
// change; a received message is read-only.
class Dictionary {
 public:
  Dictionary();
  ~Dictionary();
  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(Dictionary&&) noexcept;

  // 0 when the key is missing or holds another type.
  uint64_t get_uint64(std::string_view key) const;
  // Nothing when the key is missing or holds another type.
  const std::vector<uint8_t>* get_data(std::string_view key) const;
  void set_int64(std::string_view key, int64_t value);
  void set_data(std::string_view key, std::vector<uint8_t> bytes);

  struct Rep;  // the platform's representation

 private:
  friend class Connection;
  friend std::optional<Dictionary> create_reply(const Dictionary& message);
  explicit Dictionary(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

struct Event;
using EventHandler = std::function<void(Event)>;

// One peer. A handle: copies refer to the same connection, which ends when
// the peer goes and the last handle is dropped.
class Connection {
 public:
  struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Set before activate(); events arrive on one thread, in order.
  void set_event_handler(EventHandler handler);
  void activate();
  // Safe from any thread. Replies go out in the order they are sent.
  void send(Dictionary reply) const;

 private:
  std::shared_ptr<Impl> impl_;
};

// What an event handler receives: on a listener, a new connection or an
// error; on a connection, a dictionary or an error (the peer went away, or
// sent what is not a dictionary; no further events follow one).
struct Event {
  std::optional<Connection> connection;
  std::shared_ptr<const Dictionary> message;
  std::string error;  // set when neither of the above is
};

// The reply dictionary for `message`; nothing when it expects none.
std::optional<Dictionary> create_reply(const Dictionary& message);

// The listener of a named service. Lives for the rest of the process.
class Listener {
 public:
  struct Impl;
  static Listener mach_service(std::string name);

  // False when the platform refuses the requirement text.
  bool set_peer_requirement(std::string requirement);
  void set_event_handler(EventHandler handler);
  // Starts accepting peers; the error text when the name cannot be served.
  std::expected<void, std::string> activate();

 private:
  explicit Listener(Impl* impl) : impl_(impl) {}
  Impl* impl_;  // never freed: a listener serves until the process ends
};

// The global concurrent queue of quality of service user-initiated (class 25).
inline constexpr int kQosUserInitiated = 25;
void dispatch_async(int qos_class, std::move_only_function<void()> job);

// Pauses the calling thread for the rest of the process.
[[noreturn]] void pause_forever();

}  // namespace orvod::xpc
