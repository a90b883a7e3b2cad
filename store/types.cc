/*
 * Implements the store's error values and their two text forms, the check that turns a device size
 * into a block count, and the fixed 55-byte object row and 33-byte dedup key encodings. Each Error
 * factory sets the kind and only the fields that kind carries; message() and debug() switch on the
 * kind to build their text. The row codec writes and reads fixed offsets with the le helpers.
 * Decoding refuses rows of the wrong size, a nonzero reserved byte, or a kind or codec byte above
 * 1.
 */
#include "store/types.h"

#include <fmt/format.h>

namespace orvostore {

namespace {

// Wraps the text in double quotes and puts a backslash before each quote and backslash, so the
// detail reads unambiguously inside debug(); every other character passes through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The detail comes from the system's text for the code, so message() reads, for example, "i/o: No
// such file or directory".
Error Error::io(std::error_code code) { return io(code, code.message()); }

Error Error::io(std::error_code code, std::string message) {
  Error e(Kind::Io);
  e.source_ = code;
  e.detail_ = std::move(message);
  return e;
}

Error Error::db(int code, std::string message) {
  Error e(Kind::Db);
  e.db_code_ = code;
  e.detail_ = std::move(message);
  return e;
}

Error Error::corrupt(std::string_view check) {
  Error e(Kind::Corrupt);
  e.detail_ = std::string(check);
  return e;
}

Error Error::newer_format(std::string_view item) {
  Error e(Kind::NewerFormat);
  e.detail_ = std::string(item);
  return e;
}

// Only Io, Db, Corrupt and NewerFormat append detail_; the other kinds have fixed text. The final
// return is reached only for a kind_ value outside the enumerators.
std::string Error::message() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("i/o: {}", detail_);
    case Kind::Db: return fmt::format("metadata: {}", detail_);
    case Kind::Corrupt: return fmt::format("corrupt store: {}", detail_);
    case Kind::NewerFormat: return fmt::format("written by a newer version: {}", detail_);
    case Kind::OutOfRange: return "access outside the device";
    case Kind::Geometry: return "device size must be a nonzero multiple of the block size";
    case Kind::AlreadyExists: return "a store already exists here";
    case Kind::NoSuchSnapshot: return "no snapshot by that name";
    case Kind::SnapshotExists: return "a snapshot by that name exists";
    case Kind::Poisoned: return "an earlier flush failed; reopen the store to recover";
  }
  return "unknown error";
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Io:
      // Doubled braces are fmt's escape for literal braces, so this yields Io(Os { code: N,
      // message: "..." }).
      return fmt::format("Io(Os {{ code: {}, message: {} }})", source_.value(), quoted(detail_));
    case Kind::Db: return fmt::format("Db({{ code: {}, message: {} }})", db_code_, quoted(detail_));
    case Kind::Corrupt: return fmt::format("Corrupt({})", quoted(detail_));
    case Kind::NewerFormat: return fmt::format("NewerFormat({})", quoted(detail_));
    case Kind::OutOfRange: return "OutOfRange";
    case Kind::Geometry: return "Geometry";
    case Kind::AlreadyExists: return "AlreadyExists";
    case Kind::NoSuchSnapshot: return "NoSuchSnapshot";
    case Kind::SnapshotExists: return "SnapshotExists";
    case Kind::Poisoned: return "Poisoned";
  }
  return "Unknown";
}

Result<uint64_t> blocks_for_size(uint64_t size) {
  // Once divisibility is checked, shifting by kBlockShift equals dividing by kBlockSize: 8192
  // gives 2 blocks, while 0 or 4097 give Geometry.
  if (size == 0 || size % kBlockSize != 0) return fail(Error::geometry());
  return size >> kBlockShift;
}

std::string SegmentId::debug() const { return fmt::format("SegmentId({})", value); }

// Layout: bytes 0–31 hash, 32 kind, 33–36 refs, 37 reserved zero, 38–41 segment, 42–49 offset,
// 50–53 len, 54 codec; every one of the 55 bytes is written explicitly.
ObjectRow encode_object_row(const Object& o) {
  ObjectRow row{};
  std::memcpy(row.data(), o.hash.data(), 32);
  row[32] = uint8_t(o.kind);
  le::put32(&row[33], o.refs);
  row[37] = 0;
  le::put32(&row[38], o.location.segment.value);
  le::put64(&row[42], o.location.offset);
  le::put32(&row[50], o.location.len);
  row[54] = uint8_t(o.location.codec);
  return row;
}

Result<Object> decode_object_row(std::span<const uint8_t> row, std::string_view failure_text) {
  // The size test comes first, so the indexed reads after it stay inside the span. A Commit kind
  // byte (2) is refused here like any other value above 1.
  if (row.size() != kObjectRowSize || row[37] != 0 || row[32] > 1 || row[54] > 1) {
    return fail(Error::corrupt(failure_text));
  }
  Object o;
  std::memcpy(o.hash.data(), row.data(), 32);
  o.kind = RecordKind(row[32]);
  o.refs = le::get32(&row[33]);
  o.location.segment = SegmentId(le::get32(&row[38]));
  o.location.offset = le::get64(&row[42]);
  o.location.len = le::get32(&row[50]);
  o.location.codec = Codec(row[54]);
  return o;
}

// Because the kind byte comes before the hash, a block and a node with equal hashes get different
// keys.
DedupKey dedup_key(RecordKind kind, const Hash& hash) {
  DedupKey key{};
  key[0] = uint8_t(kind);
  std::memcpy(key.data() + 1, hash.data(), hash.size());
  return key;
}

}  // namespace orvostore
