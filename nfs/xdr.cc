/*
 * Implements the XDR primitives: error constructors, a bounds-checked big-endian reader over one
 * in-memory record, writers for length-prefixed padded data, and the serialize and deserialize
 * overloads for primitive types that struct codecs build on. Every read checks remaining() before
 * it moves the cursor, so a short record gives UnexpectedEof instead of a read past the end.
 * XdrWriter can hold one caller-owned buffer as a separate piece beside its inline bytes. It
 * splices that buffer in only when one contiguous buffer is asked for.
 */
#include "nfs/xdr.h"
#include "util/utf8.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace quillport {

IoError IoError::unexpected_eof() {
  return {IoErrorKind::UnexpectedEof, "failed to fill whole buffer", 0};
}
IoError IoError::invalid_data(std::string message) {
  return {IoErrorKind::InvalidData, std::move(message), 0};
}
IoError IoError::invalid_value(std::string_view type_name) {
  return invalid_data(fmt::format("Invalid value for {}", type_name));
}
// Keeps errno in `code` and its strerror text as the message.
IoError IoError::system(int err) { return {IoErrorKind::Other, std::strerror(err), err}; }
IoError IoError::other(std::string message) {
  return {IoErrorKind::Other, std::move(message), 0};
}

std::string_view to_string(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only for a value outside the enumerators.
  return "Other";
}

namespace {
// The number of bytes that rounds n up to a multiple of 4: 5 gives 3, 6 gives 2 and 8 gives 0.
inline size_t padding(size_t n) { return (4 - n % 4) % 4; }
}  // namespace

IoResult<uint32_t> XdrReader::read_u32() {
  if (remaining() < 4) return std::unexpected(IoError::unexpected_eof());
  const uint8_t* p = data_.data() + pos_;
  pos_ += 4;
  // Big-endian order: the bytes 00 00 01 02 give 258.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

IoResult<uint64_t> XdrReader::read_u64() {
  // The high word comes first on the wire. If the low word is short, the cursor has already moved
  // 4 bytes on.
  auto hi = read_u32();
  if (!hi) return std::unexpected(hi.error());
  auto lo = read_u32();
  if (!lo) return std::unexpected(lo.error());
  return (uint64_t{*hi} << 32) | *lo;
}

IoResult<> XdrReader::read_fixed(std::span<uint8_t> out) {
  if (remaining() < out.size()) return std::unexpected(IoError::unexpected_eof());
  // memcpy is skipped for an empty span, whose data() may be null.
  if (!out.empty()) std::memcpy(out.data(), data_.data() + pos_, out.size());
  pos_ += out.size();
  return {};
}

IoResult<> XdrReader::read_opaque(std::vector<uint8_t>& out) {
  auto n = read_u32();
  if (!n) return std::unexpected(n.error());
  // Checked before anything is reserved: a length word never makes us
  // allocate more than the record holds.
  if (remaining() < *n) return std::unexpected(IoError::unexpected_eof());
  const uint8_t* p = data_.data() + pos_;
  out.assign(p, p + *n);
  pos_ += *n;
  // A 5-byte opaque takes 4 + 5 + 3 = 12 bytes. Running out inside the padding still fails, after
  // `out` has already been filled.
  return skip(padding(*n));  // padding is not looked at
}

IoResult<> XdrReader::skip(size_t n) {
  if (remaining() < n) return std::unexpected(IoError::unexpected_eof());
  pos_ += n;
  return {};
}

IoResult<> ByteWriter::write_u32(uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  return write_all(b);
}

IoResult<> ByteWriter::write_u64(uint64_t v) {
  const uint8_t b[8] = {uint8_t(v >> 56), uint8_t(v >> 48), uint8_t(v >> 40), uint8_t(v >> 32),
                        uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8),  uint8_t(v)};
  return write_all(b);
}

IoResult<> ByteWriter::write_opaque(std::span<const uint8_t> bytes) {
  // The length must fit the 32-bit length word.
  if (bytes.size() >= 0xFFFFFFFFull) std::abort();  // a programming error; no reply is that big
  if (auto r = write_u32(static_cast<uint32_t>(bytes.size())); !r) return r;
  if (auto r = write_all(bytes); !r) return r;
  static constexpr uint8_t zeros[3] = {0, 0, 0};
  // Appends 0 to 3 zero bytes of padding, taken from a static buffer.
  return write_all(std::span(zeros, padding(bytes.size())));
}

IoResult<> XdrWriter::write_all(std::span<const uint8_t> bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

IoResult<> XdrWriter::write_opaque_owned(orvolan::UninitBytes bytes) {
  if (bytes.size() >= 0xFFFFFFFFull) std::abort();  // as in write_opaque
  // Only one owned piece is kept, so any earlier one is spliced into buf_ first.
  join();
  if (auto r = write_u32(static_cast<uint32_t>(bytes.size())); !r) return r;
  const size_t pad = padding(bytes.size());
  // The owned bytes sit logically right after the length word just written. The padding appended
  // next therefore comes after them in reply order.
  owned_at_ = buf_.size();
  owned_ = std::move(bytes);
  static constexpr uint8_t zeros[3] = {0, 0, 0};
  return write_all(std::span(zeros, pad));
}

const std::vector<uint8_t>& XdrWriter::bytes() {
  join();
  return buf_;
}

void XdrWriter::join() {
  if (owned_.empty()) return;
  // Puts the owned bytes back at their recorded position, so bytes appended to buf_ after
  // write_opaque_owned end up following them.
  buf_.insert(buf_.begin() + static_cast<ptrdiff_t>(owned_at_), owned_.begin(), owned_.end());
  owned_.clear();
  // Releases the owned storage. An empty owned_ marks the single-buffer state that join returns
  // early on.
  owned_.shrink_to_fit();
  owned_at_ = 0;
}

IoResult<> WriteCounter::write_all(std::span<const uint8_t> bytes) {
  auto r = inner_->write_all(bytes);
  // Counts only the bytes that the wrapped writer accepted.
  if (r) count_ += bytes.size();
  return r;
}

std::string display(const nfsstring& s) {
  // Decode UTF-8, replacing each invalid sequence with U+FFFD, then quote
  // and escape like a debug string.
  std::string out = "\"";
  const auto& b = s.bytes;
  size_t i = 0;
  while (i < b.size()) {
    char32_t cp = 0;
    const size_t len = orvolan::utf8_sequence(std::span<const uint8_t>(b).subspan(i), &cp);
    // A length of 0 is treated as invalid. One U+FFFD is written per skipped byte, and decoding
    // resumes at the next byte.
    if (len == 0) {
      orvolan::append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    i += len;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        else orvolan::append_utf8(out, cp);
    }
  }
  out.push_back('"');
  return out;
}

namespace XDR {

IoResult<> serialize(ByteWriter& w, uint32_t v) { return w.write_u32(v); }
IoResult<> serialize(ByteWriter& w, uint64_t v) { return w.write_u64(v); }
IoResult<> serialize(ByteWriter& w, bool v) { return w.write_u32(v ? 1 : 0); }
IoResult<> serialize(ByteWriter& w, const std::array<uint8_t, 8>& v) { return w.write_all(v); }
IoResult<> serialize(ByteWriter& w, const std::vector<uint8_t>& v) { return w.write_opaque(v); }
IoResult<> serialize(ByteWriter& w, const std::vector<uint32_t>& v) {
  // As in write_opaque, the count must fit its length word.
  if (v.size() >= 0xFFFFFFFFull) std::abort();
  if (auto r = w.write_u32(static_cast<uint32_t>(v.size())); !r) return r;
  for (uint32_t x : v) {
    if (auto r = w.write_u32(x); !r) return r;
  }
  return {};
}
IoResult<> serialize(ByteWriter& w, const nfsstring& v) { return w.write_opaque(v.bytes); }

IoResult<> deserialize(XdrReader& r, uint32_t& v) {
  auto x = r.read_u32();
  if (!x) return std::unexpected(x.error());
  v = *x;
  return {};
}
IoResult<> deserialize(XdrReader& r, uint64_t& v) {
  auto x = r.read_u64();
  if (!x) return std::unexpected(x.error());
  v = *x;
  return {};
}
IoResult<> deserialize(XdrReader& r, bool& v) {
  auto x = r.read_u32();
  if (!x) return std::unexpected(x.error());
  // Any non-zero word reads as true, while serialize writes only 1 or 0.
  v = *x != 0;
  return {};
}
IoResult<> deserialize(XdrReader& r, std::array<uint8_t, 8>& v) { return r.read_fixed(v); }
IoResult<> deserialize(XdrReader& r, std::vector<uint8_t>& v) { return r.read_opaque(v); }
IoResult<> deserialize(XdrReader& r, std::vector<uint32_t>& v) {
  auto n = r.read_u32();
  if (!n) return std::unexpected(n.error());
  // Divides instead of multiplying so that a huge count cannot overflow; a count of 3 needs at
  // least 12 bytes left. Once this check passes, every read below has its 4 bytes, which is why
  // their results are dereferenced without a check.
  if (r.remaining() / 4 < *n) return std::unexpected(IoError::unexpected_eof());
  v.clear();
  v.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) v.push_back(*r.read_u32());
  return {};
}
IoResult<> deserialize(XdrReader& r, nfsstring& v) { return r.read_opaque(v.bytes); }

}  // namespace XDR
}  // namespace quillport
