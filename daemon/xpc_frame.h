// Frames of the Linux XPC transport: a 32-bit little-endian length, then one
// MessagePack map with string keys (nlohmann-json does the MessagePack).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvod::xpc {

struct FrameError {
  std::string text;
  bool protocol = false;  // the peer broke the framing (not a plain close)
};

// Reads one frame body. A header above kMaxFrame is refused before anything
// is allocated, and the body buffer grows only with the bytes that arrive.
std::expected<std::vector<uint8_t>, FrameError> read_frame(int fd);

// The map a frame body holds. Its shape is checked first without recursion
// (nesting depth, counts against the bytes present), so hostile input cannot
// exhaust the stack or memory in the decoder.
std::expected<nlohmann::json, std::string> decode_map(std::span<const uint8_t> body);

// Writes all `n` bytes to the socket `fd` (without SIGPIPE when the peer has
// gone); false when the connection fails first.
bool write_all(int fd, const uint8_t* p, size_t n);

// A whole frame, header included; an error when it would exceed kMaxFrame.
std::expected<std::vector<uint8_t>, std::string> encode_frame(const nlohmann::json& map);

}  // namespace orvod::xpc
