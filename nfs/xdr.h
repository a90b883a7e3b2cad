// XDR (big-endian, 4-byte aligned) encoding primitives shared by every wire
// type of the server. Decoding reads one complete record held in memory;
// encoding appends to one growable reply buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/try.h"
#include "util/uninit_bytes.h"

namespace quillport {

// Error kinds of the I/O-style errors of the server: decode failures,
// address parsing, and system errors of sockets.
enum class IoErrorKind {
  UnexpectedEof,        // the record ends inside an item
  InvalidData,          // an enumeration value outside its set, a bad message shape
  InvalidInput,         // e.g. a name that resolves to no address
  AddrNotAvailable,     // malformed listen address
  Other,                // a system error; `code` holds errno
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  int code = 0;  // errno for system errors, else 0

  static IoError unexpected_eof();  // "failed to fill whole buffer"
  static IoError invalid_data(std::string message);
  static IoError invalid_value(std::string_view type_name);  // "Invalid value for <type>"
  static IoError system(int err);   // strerror text
  static IoError other(std::string message);
};

std::string_view to_string(IoErrorKind kind);

template <typename T = void>
using IoResult = std::expected<T, IoError>;

// Read cursor over one record. Does not own the bytes: the record must stay
// alive while the reader is in use.
class XdrReader {
 public:
  XdrReader() = default;
  explicit XdrReader(std::span<const uint8_t> data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  // The bytes not yet read.
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

  IoResult<uint32_t> read_u32();
  IoResult<uint64_t> read_u64();
  // Copies exactly out.size() bytes.
  IoResult<> read_fixed(std::span<uint8_t> out);
  // Length-prefixed opaque with padding. The length is checked against the
  // bytes left before anything is reserved.
  IoResult<> read_opaque(std::vector<uint8_t>& out);
  IoResult<> skip(size_t n);

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Byte writer interface: the reply buffer, or a WriteCounter around one.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual IoResult<> write_all(std::span<const uint8_t> bytes) = 0;

  IoResult<> write_u32(uint32_t v);
  IoResult<> write_u64(uint64_t v);
  // Length word, bytes, zero padding. A length of 2^32-1 or more aborts: the
  // server never produces one.
  IoResult<> write_opaque(std::span<const uint8_t> bytes);
};

// The reply buffer of one call: grows as needed, never fails. A large opaque
// (READ's data) can be handed over whole instead of copied in: the writer
// then holds three pieces, the bytes before it, it, and the bytes after.
class XdrWriter final : public ByteWriter {
 public:
  IoResult<> write_all(std::span<const uint8_t> bytes) override;
  // Like write_opaque, but keeps `bytes` as a piece of its own. Writes after
  // it go after it. A second one first joins the pieces.
  IoResult<> write_opaque_owned(orvolan::UninitBytes bytes);
  // The whole reply as one buffer (joins the pieces first).
  const std::vector<uint8_t>& bytes();
  size_t size() const { return buf_.size() + owned_.size(); }
  // Room for `more` further bytes, so a large reply is allocated once
  // instead of growing through copies.
  void reserve_more(size_t more) { buf_.reserve(buf_.size() + more); }
  std::vector<uint8_t> take() {
    join();
    return std::move(buf_);
  }

  // The reply in order, for a gathered write: the first `owned_at` bytes of
  // `inline_bytes`, then `owned`, then the rest of `inline_bytes`.
  struct Pieces {
    std::vector<uint8_t> inline_bytes;
    orvolan::UninitBytes owned;
    size_t owned_at = 0;
    size_t size() const { return inline_bytes.size() + owned.size(); }
  };
  Pieces take_pieces() { return Pieces{std::move(buf_), std::move(owned_), owned_at_}; }

 private:
  void join();

  std::vector<uint8_t> buf_;
  orvolan::UninitBytes owned_;  // logically at buf_[owned_at_]
  size_t owned_at_ = 0;
};

// Counts the bytes that pass through it to the wrapped writer (only those the
// wrapped writer accepted). `inner` must outlive the counter.
class WriteCounter final : public ByteWriter {
 public:
  explicit WriteCounter(ByteWriter& inner) : inner_(&inner) {}
  IoResult<> write_all(std::span<const uint8_t> bytes) override;
  uint64_t count() const { return count_; }

 private:
  ByteWriter* inner_;
  uint64_t count_ = 0;
};

// The server's byte string for names, link targets and paths: no terminator,
// no character-set check.
struct nfsstring {
  std::vector<uint8_t> bytes;

  static nfsstring from(std::span<const uint8_t> b) { return {std::vector<uint8_t>(b.begin(), b.end())}; }
  static nfsstring from(std::string_view s) {
    return {std::vector<uint8_t>(s.begin(), s.end())};
  }
  std::span<const uint8_t> span() const { return bytes; }
  size_t size() const { return bytes.size(); }
  bool empty() const { return bytes.empty(); }
  bool operator==(const nfsstring&) const = default;
};

// Display form for event texts: UTF-8 with invalid sequences replaced,
// quoted and escaped.
std::string display(const nfsstring& s);

using opaque8 = std::array<uint8_t, 8>;

// Serialization of primitives; every wire type adds its own overloads to this
// namespace next to its declaration.
namespace XDR {

IoResult<> serialize(ByteWriter& w, uint32_t v);
IoResult<> serialize(ByteWriter& w, uint64_t v);
IoResult<> serialize(ByteWriter& w, bool v);
IoResult<> serialize(ByteWriter& w, const std::array<uint8_t, 8>& v);
IoResult<> serialize(ByteWriter& w, const std::vector<uint8_t>& v);
IoResult<> serialize(ByteWriter& w, const std::vector<uint32_t>& v);
IoResult<> serialize(ByteWriter& w, const nfsstring& v);

IoResult<> deserialize(XdrReader& r, uint32_t& v);
IoResult<> deserialize(XdrReader& r, uint64_t& v);
IoResult<> deserialize(XdrReader& r, bool& v);  // any non-zero word is TRUE
IoResult<> deserialize(XdrReader& r, std::array<uint8_t, 8>& v);
IoResult<> deserialize(XdrReader& r, std::vector<uint8_t>& v);
IoResult<> deserialize(XdrReader& r, std::vector<uint32_t>& v);
IoResult<> deserialize(XdrReader& r, nfsstring& v);

// Applies `f` to each of `members` in order and stops at the first failure.
template <typename F, typename... M>
IoResult<> each(F&& f, M&... members) {
  IoResult<> r;
  (void)((r = f(members), r.has_value()) && ...);
  return r;
}

}  // namespace XDR

}  // namespace quillport

// Defines XDR::serialize and XDR::deserialize of structure T as its members
// in wire order, named through `v` (e.g. v.seconds, v.nseconds). Use inside
// namespace quillport::XDR once the members' own overloads are declared.
#define XDR_STRUCT(T, ...)                                                    \
  IoResult<> serialize(ByteWriter& w, const T& v) {                           \
    return each([&w](const auto& m) { return serialize(w, m); }, __VA_ARGS__); \
  }                                                                           \
  IoResult<> deserialize(XdrReader& r, T& v) {                                \
    return each([&r](auto& m) { return deserialize(r, m); }, __VA_ARGS__);     \
  }

template <>
struct fmt::formatter<quillport::IoError> : fmt::formatter<std::string_view> {
  auto format(const quillport::IoError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{} {{ kind: {}, message: \"{}\" }}", "Error",
                          quillport::to_string(e.kind), e.message);
  }
};

template <>
struct fmt::formatter<quillport::nfsstring> : fmt::formatter<std::string_view> {
  auto format(const quillport::nfsstring& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillport::display(s), ctx);
  }
};
