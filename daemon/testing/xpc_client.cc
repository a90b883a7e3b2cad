/*
 * Sends requests to the block service over an abstract Unix socket and reads back its replies.
 * send() frames a request as a 4-byte little-endian length plus MessagePack, adding a reply id
 * when none is given. receive() reads one frame, rejects oversized lengths, decodes it and copies
 * out status, data and id. call() pairs the two and checks the id. read, write and flush send the
 * instance that hello() stored, so hello() comes first.
 */
#include "daemon/testing/xpc_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "daemon/xpc_frame.h"
#include "daemon/xpc_transport.h"

namespace orvod::testing {

using nlohmann::json;

namespace {

// Loops over short reads and EINTR; end of stream or any other error gives false and drops the
// bytes read so far.
bool read_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// Builds the value from the last byte down; bytes 01 02 followed by six zeros give 0x0201 = 513.
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::expected<XpcClient, std::string> XpcClient::connect(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte of sun_path is used by the leading NUL of the abstract name.
  if (name.size() > sizeof addr.sun_path - 1) return std::unexpected("service name too long");
  // sun_path[0] stays zero from value-initialisation, which selects the abstract namespace; the
  // name is copied without a terminator.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The address length covers only the NUL and the name, since an abstract name is every byte up
  // to that length; "dev" gives the offset plus 4.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected("connect to xpc:" + name + ": " + err);
  }
  return XpcClient(fd);
}

std::expected<XpcClient, std::string> XpcClient::connect_when_ready(const std::string& name,
                                                                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto c = connect(name);
    // After the deadline the last connect error is returned; until then it retries every 5 ms.
    if (c || std::chrono::steady_clock::now() >= deadline) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

XpcClient::~XpcClient() {
  if (fd_ >= 0) ::close(fd_);
}

XpcClient::XpcClient(XpcClient&& other) noexcept
    : instance(other.instance), device_size(other.device_size), fd_(other.fd_), next_id_(other.next_id_) {
  // The moved-from client gets -1 so its destructor closes nothing.
  other.fd_ = -1;
}

bool XpcClient::send_raw(std::span<const uint8_t> bytes) { return xpc::write_all(fd_, bytes.data(), bytes.size()); }

std::expected<uint64_t, std::string> XpcClient::send(json request) {
  uint64_t id;
  // A caller-supplied id is used as given and next_id_ is left unchanged.
  if (request.contains(xpc::kReplyKey) && request[xpc::kReplyKey].is_number_unsigned()) {
    id = request[xpc::kReplyKey].get<uint64_t>();
  } else {
    id = next_id_++;
    request[xpc::kReplyKey] = id;
  }
  // Four placeholder bytes come first; to_msgpack appends the body after them, and the header is
  // filled in once its size is known: 300 bytes gives 2C 01 00 00.
  std::vector<uint8_t> frame(4);
  json::to_msgpack(request, frame);
  const size_t n = frame.size() - 4;
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(n >> (8 * i));
  if (!xpc::write_all(fd_, frame.data(), frame.size())) return std::unexpected("send: " + std::string(std::strerror(errno)));
  return id;
}

std::expected<XpcReply, std::string> XpcClient::receive() {
  uint8_t header[4];
  if (!read_all(fd_, header, 4)) return std::unexpected("the connection closed");
  const uint32_t n = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                     uint32_t(header[3]) << 24;
  // The length is checked before the body buffer is allocated.
  if (n > xpc::kMaxFrame) return std::unexpected("reply frame too large");
  std::vector<uint8_t> body(n);
  if (!read_all(fd_, body.data(), n)) return std::unexpected("the connection closed inside a reply");
  XpcReply r;
  auto map = xpc::decode_map(body);
  if (!map) return std::unexpected("reply: " + map.error());
  r.map = std::move(*map);
  // Keys that are missing or of another type leave the defaults: status -1, no data, id 0.
  if (auto it = r.map.find("status"); it != r.map.end() && it->is_number_integer()) r.status = it->get<int64_t>();
  if (auto it = r.map.find("data"); it != r.map.end() && it->is_binary()) r.data = std::move(it->get_binary());
  if (auto it = r.map.find(xpc::kReplyKey); it != r.map.end() && it->is_number_unsigned()) r.id = it->get<uint64_t>();
  return r;
}

std::expected<XpcReply, std::string> XpcClient::call(json request) {
  auto id = send(std::move(request));
  if (!id) return std::unexpected(id.error());
  auto reply = receive();
  // A reply with another id has already been consumed and is turned into an error.
  if (reply && reply->id != *id) return std::unexpected("reply to another request");
  return reply;
}

bool XpcClient::closed_by_peer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<uint8_t> sink(1 << 16);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or poll error loops back and recomputes the time left.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t r = ::recv(fd_, sink.data(), sink.size(), 0);
    // Received bytes are discarded; end of stream or an error other than EINTR or EAGAIN counts as
    // closed.
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

std::expected<XpcReply, std::string> XpcClient::hello() {
  json req = {{"op", 0u}};
  auto r = call(std::move(req));
  // Only a successful 16-byte reply updates the fields: the first 8 bytes are the instance and the
  // next 8 the device size.
  if (r && r->status == 0 && r->data && r->data->size() == 16) {
    instance = le64(r->data->data());
    device_size = le64(r->data->data() + 8);
  }
  return r;
}

json XpcClient::read_request(uint64_t offset, uint64_t length) const {
  return {{"op", 1u}, {"instance", instance}, {"offset", offset}, {"length", length}};
}

json XpcClient::write_request(uint64_t offset, std::vector<uint8_t> data) const {
  return {{"op", 2u}, {"instance", instance}, {"offset", offset}, {"data", json::binary(std::move(data))}};
}

std::expected<XpcReply, std::string> XpcClient::read(uint64_t offset, uint64_t length) {
  return call(read_request(offset, length));
}

std::expected<XpcReply, std::string> XpcClient::write(uint64_t offset, std::vector<uint8_t> data) {
  return call(write_request(offset, std::move(data)));
}

std::expected<XpcReply, std::string> XpcClient::flush() {
  json req = {{"op", 3u}, {"instance", instance}};
  return call(std::move(req));
}

}  // namespace orvod::testing
