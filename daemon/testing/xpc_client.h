// A client of orvod's XPC block service over the Linux transport, for tests,
// benchmarks and the orvod-xpc program. Written apart from the daemon's
// transport from the wire format: a frame is a 32-bit little-endian length
// and one MessagePack map with string keys; a request may carry
// "xpc_reply_id", which its reply repeats. Requests are encoded here; replies
// are decoded with the daemon's frame decoder (a fast path for long data).
//
// One XpcClient is one connection, used from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvod::testing {

struct XpcReply {
  int64_t status = -1;
  std::optional<std::vector<uint8_t>> data;
  uint64_t id = 0;  // the reply id of its request
  nlohmann::json map;  // everything the reply held
};

class XpcClient {
 public:
  // Connects to the service `name` (abstract socket "\0name").
  static std::expected<XpcClient, std::string> connect(const std::string& name);
  // Connects once the service listens, trying again until `limit` passes.
  static std::expected<XpcClient, std::string> connect_when_ready(
      const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(20));
  ~XpcClient();
  XpcClient(XpcClient&& other) noexcept;
  XpcClient& operator=(XpcClient&&) = delete;

  // One request and its reply. The request is sent as given, with a reply id
  // added unless it already holds one.
  std::expected<XpcReply, std::string> call(nlohmann::json request);

  // Pipelining: send() assigns and returns the reply id; receive() returns
  // the next reply to arrive, in whatever order they complete.
  std::expected<uint64_t, std::string> send(nlohmann::json request);
  std::expected<XpcReply, std::string> receive();

  // Raw bytes, for tests of the framing.
  bool send_raw(std::span<const uint8_t> bytes);
  // True when the daemon closes the connection within `limit` (whatever it
  // sent before is skipped).
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The service's operations; `instance` is sent as set (by hello()).
  std::expected<XpcReply, std::string> hello();
  std::expected<XpcReply, std::string> read(uint64_t offset, uint64_t length);
  std::expected<XpcReply, std::string> write(uint64_t offset, std::vector<uint8_t> data);
  std::expected<XpcReply, std::string> flush();

  uint64_t instance = 0;     // learnt by hello()
  uint64_t device_size = 0;  // learnt by hello()

  // Builders for requests, shared with pipelining callers.
  nlohmann::json read_request(uint64_t offset, uint64_t length) const;
  nlohmann::json write_request(uint64_t offset, std::vector<uint8_t> data) const;

 private:
  explicit XpcClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  uint64_t next_id_ = 1;
};

// Little-endian unsigned 64-bit at `p`.
uint64_t le64(const uint8_t* p);

}  // namespace orvod::testing
