#include "daemon/xpc_frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "daemon/xpc_transport.h"

namespace orvod::xpc {

using nlohmann::json;

namespace {

constexpr size_t kMaxDepth = 16;
constexpr size_t kFirstChunk = 1 << 20;

enum class Got { All, Eof, Partial, Error };

Got read_exact(int fd, uint8_t* p, size_t n, size_t& done) {
  done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Got::Error;
    if (r == 0) return done == 0 ? Got::Eof : Got::Partial;
    done += static_cast<size_t>(r);
  }
  return Got::All;
}

// Byte strings at least this long, held directly by the top-level map, are
// copied out in one piece: the decoder moves binary values a byte at a time,
// which would cost more than the rest of the request's work.
constexpr uint64_t kBulk = 1024;

struct Bulk {
  std::string key;
  size_t header;  // where the value's type byte is
  size_t data;    // where its bytes start
  uint64_t len;
};

// Walks the MessagePack value tree of `b` iteratively; the error text, or
// nothing when it is one well-formed map and nothing after it. Collects the
// map's long byte-string values in `bulk`.
std::optional<std::string> check_shape(std::span<const uint8_t> b, std::vector<Bulk>& bulk) {
  if (b.empty()) return "empty frame";
  const uint8_t first = b[0];
  if (!((first >= 0x80 && first <= 0x8f) || first == 0xde || first == 0xdf)) return "frame is not a map";
  const std::string truncated = "frame ends inside a value";
  size_t pos = 0;
  std::vector<uint64_t> pending{1};  // values still to walk at each open level
  uint64_t top_items = 0;            // keys and values of the map walked so far
  std::string key;                   // the map's key being walked, when text
  while (!pending.empty()) {
    if (pending.back() == 0) {
      pending.pop_back();
      continue;
    }
    --pending.back();
    const bool in_map = pending.size() == 2;
    const size_t at = pos;
    if (pos >= b.size()) return truncated;
    const uint8_t t = b[pos++];
    bool ok = true;
    auto field = [&](size_t n) -> uint64_t {  // a big-endian length field
      if (b.size() - pos < n) {
        ok = false;
        return 0;
      }
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v = (v << 8) | b[pos + i];
      pos += n;
      return v;
    };
    uint64_t skip = 0, children = 0;
    if (t <= 0x7f || t >= 0xe0) {
    } else if (t <= 0x8f) {
      children = 2 * uint64_t(t & 0x0f);
    } else if (t <= 0x9f) {
      children = t & 0x0f;
    } else if (t <= 0xbf) {
      skip = t & 0x1f;
    } else {
      switch (t) {
        case 0xc0: case 0xc2: case 0xc3: break;
        case 0xc1: return "invalid MessagePack type byte";
        case 0xc4: case 0xd9: skip = field(1); break;
        case 0xc5: case 0xda: skip = field(2); break;
        case 0xc6: case 0xdb: skip = field(4); break;
        case 0xc7: skip = field(1) + 1; break;
        case 0xc8: skip = field(2) + 1; break;
        case 0xc9: skip = field(4) + 1; break;
        case 0xcc: case 0xd0: skip = 1; break;
        case 0xcd: case 0xd1: skip = 2; break;
        case 0xca: case 0xce: case 0xd2: skip = 4; break;
        case 0xcb: case 0xcf: case 0xd3: skip = 8; break;
        case 0xd4: skip = 2; break;
        case 0xd5: skip = 3; break;
        case 0xd6: skip = 5; break;
        case 0xd7: skip = 9; break;
        case 0xd8: skip = 17; break;
        case 0xdc: children = field(2); break;
        case 0xdd: children = field(4); break;
        case 0xde: children = 2 * field(2); break;
        case 0xdf: children = 2 * field(4); break;
      }
    }
    if (!ok || skip > b.size() - pos) return truncated;
    if (in_map && top_items++ % 2 == 0) {
      const bool text = (t >= 0xa0 && t <= 0xbf) || (t >= 0xd9 && t <= 0xdb);
      key = text ? std::string(reinterpret_cast<const char*>(b.data() + pos), skip) : std::string();
    } else if (in_map && t >= 0xc4 && t <= 0xc6 && skip >= kBulk) {
      bulk.push_back(Bulk{key, at, pos, skip});
    }
    pos += skip;
    if (children > 0) {
      // Every value takes at least one byte.
      if (children > b.size() - pos) return truncated;
      if (pending.size() > kMaxDepth) return "values nested too deeply";
      pending.push_back(children);
    }
  }
  if (pos != b.size()) return "bytes after the map";
  return std::nullopt;
}

}  // namespace

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::expected<std::vector<uint8_t>, FrameError> read_frame(int fd) {
  uint8_t header[4];
  size_t got = 0;
  switch (read_exact(fd, header, 4, got)) {
    case Got::All: break;
    case Got::Eof: return std::unexpected(FrameError{"the peer closed the connection", false});
    case Got::Partial: return std::unexpected(FrameError{"the peer disconnected inside a frame", true});
    case Got::Error: return std::unexpected(FrameError{std::strerror(errno), false});
  }
  const uint32_t len = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                       uint32_t(header[3]) << 24;
  if (len > kMaxFrame)
    return std::unexpected(FrameError{fmt::format("frame of {} bytes exceeds the limit of {}", len, kMaxFrame), true});
  if (len == 0) return std::unexpected(FrameError{"empty frame", true});
  std::vector<uint8_t> body(std::min<size_t>(len, kFirstChunk));
  size_t have = 0;
  while (have < len) {
    if (have == body.size()) body.resize(std::min<size_t>(len, 2 * body.size()));
    switch (read_exact(fd, body.data() + have, body.size() - have, got)) {
      case Got::All: break;
      case Got::Eof:
      case Got::Partial: return std::unexpected(FrameError{"the peer disconnected inside a frame", true});
      case Got::Error: return std::unexpected(FrameError{std::strerror(errno), false});
    }
    have += got;
  }
  return body;
}

std::expected<json, std::string> decode_map(std::span<const uint8_t> body) {
  std::vector<Bulk> bulk;
  if (auto bad = check_shape(body, bulk)) return std::unexpected(*bad);
  try {
    // The decoder sees long byte strings as empty ones; their bytes are put
    // in afterwards, in frame order, so a repeated key ends as it would.
    std::vector<uint8_t> stripped;
    std::span<const uint8_t> input = body;
    if (!bulk.empty()) {
      size_t from = 0;
      for (const auto& k : bulk) {
        stripped.insert(stripped.end(), body.begin() + from, body.begin() + k.header);
        stripped.push_back(0xc4);
        stripped.push_back(0x00);
        from = k.data + k.len;
      }
      stripped.insert(stripped.end(), body.begin() + from, body.end());
      input = stripped;
    }
    json map = json::from_msgpack(input.begin(), input.end(), /*strict=*/true, /*allow_exceptions=*/false);
    if (map.is_discarded() || !map.is_object()) return std::unexpected("frame is not a map with string keys");
    for (const auto& k : bulk)
      map[k.key] = json::binary(std::vector<uint8_t>(body.begin() + k.data, body.begin() + k.data + k.len));
    return map;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("frame cannot be decoded: {}", e.what()));
  }
}

std::expected<std::vector<uint8_t>, std::string> encode_frame(const json& map) {
  std::vector<uint8_t> frame(4);
  json::to_msgpack(map, frame);
  const size_t len = frame.size() - 4;
  if (len > kMaxFrame) return std::unexpected(fmt::format("reply of {} bytes exceeds the limit of {}", len, kMaxFrame));
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(len >> (8 * i));
  return frame;
}

}  // namespace orvod::xpc
