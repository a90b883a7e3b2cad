// The store's vocabulary: its one error type, block geometry, and the small
// values that every layer of the store passes around. All integers that reach
// a file are little-endian.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace orvostore {

// ---------------------------------------------------------------------------
// Errors

class Error {
 public:
  enum class Kind {
    Io,
    Db,
    Corrupt,
    NewerFormat,
    OutOfRange,
    Geometry,
    AlreadyExists,
    NoSuchSnapshot,
    SnapshotExists,
    Poisoned,
  };

  // An operating-system failure; the message is the system's text for `code`.
  static Error io(std::error_code code);
  // An I/O failure the system did not report itself (a short read, say).
  static Error io(std::error_code code, std::string message);
  static Error io_errno(int err) { return io(std::error_code(err, std::generic_category())); }
  // A failure of the metadata database, with the database's own message.
  static Error db(int code, std::string message);
  static Error corrupt(std::string_view check);
  static Error newer_format(std::string_view item);
  static Error out_of_range() { return Error(Kind::OutOfRange); }
  static Error geometry() { return Error(Kind::Geometry); }
  static Error already_exists() { return Error(Kind::AlreadyExists); }
  static Error no_such_snapshot() { return Error(Kind::NoSuchSnapshot); }
  static Error snapshot_exists() { return Error(Kind::SnapshotExists); }
  static Error poisoned() { return Error(Kind::Poisoned); }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The display text, e.g. "corrupt store: bad object".
  std::string message() const;
  // The debug form: the variant name, with the carried value for Io, Db,
  // Corrupt and NewerFormat, e.g. `Corrupt("bad object")`.
  std::string debug() const;
  // What the variant carries: the fixed check text of Corrupt and NewerFormat,
  // the cause's message of Io and Db; empty for the others.
  const std::string& detail() const { return detail_; }
  // The underlying cause (the error source): the system error of Io, the
  // database's error code of Db; empty for the rest.
  std::error_code source() const { return source_; }
  int db_code() const { return db_code_; }

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string detail_;
  std::error_code source_;
  int db_code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// ---------------------------------------------------------------------------
// Block geometry

inline constexpr uint64_t kBlockSize = 4096;
inline constexpr unsigned kBlockShift = 12;

inline constexpr uint64_t block_of(uint64_t offset) { return offset >> kBlockShift; }
inline constexpr uint64_t offset_in_block(uint64_t offset) { return offset & (kBlockSize - 1); }

// The number of blocks of a device of `size` bytes: Geometry unless the size
// is a non-zero multiple of the block size.
Result<uint64_t> blocks_for_size(uint64_t size);

// ---------------------------------------------------------------------------
// Identifiers

// Names one stored object; 0 is no object (a zero block, an all-zero subtree,
// or the head of an empty device).
using ObjectId = uint64_t;

// Number of one segment file; the first segment is 1.
struct SegmentId {
  uint32_t value = 0;

  constexpr SegmentId() = default;
  constexpr explicit SegmentId(uint32_t v) : value(v) {}
  friend constexpr auto operator<=>(SegmentId, SegmentId) = default;

  // "SegmentId(7)"
  std::string debug() const;
};

enum class RecordKind : uint8_t { Block = 0, Node = 1, Commit = 2 };
enum class Codec : uint8_t { Raw = 0, Lz4 = 1 };

using Hash = std::array<uint8_t, 32>;

// Where an object's record lies: the header starts at `offset`, the payload
// of `len` bytes follows it; the record occupies len + 52 bytes.
struct Location {
  SegmentId segment;
  uint64_t offset = 0;
  uint32_t len = 0;
  Codec codec = Codec::Raw;

  friend bool operator==(const Location&, const Location&) = default;
};

// One stored data block or tree node.
struct Object {
  Hash hash{};  // BLAKE3 of the 4096 decoded bytes
  RecordKind kind = RecordKind::Block;
  uint32_t refs = 0;
  Location location;

  friend bool operator==(const Object&, const Object&) = default;
};

inline constexpr size_t kObjectRowSize = 55;
using ObjectRow = std::array<uint8_t, kObjectRowSize>;

ObjectRow encode_object_row(const Object& object);
// Decodes a row of exactly 55 bytes; anything else, a reserved byte other than
// 0, a kind or codec byte above 1, is Corrupt with `failure_text` (the caller
// picks "undecodable object row" or "bad object").
Result<Object> decode_object_row(std::span<const uint8_t> row, std::string_view failure_text);

// A point in the segment log; for a commit, the first byte after its record.
struct Position {
  SegmentId segment{1};
  uint64_t offset = 0;

  friend constexpr auto operator<=>(const Position&, const Position&) = default;
};

// The deduplication key: the kind byte, then the 32-byte hash. The same
// content as a block and as a node gives two different keys.
inline constexpr size_t kDedupKeySize = 33;
using DedupKey = std::array<uint8_t, kDedupKeySize>;

DedupKey dedup_key(RecordKind kind, const Hash& hash);

// ---------------------------------------------------------------------------
// Little-endian helpers for the store's own formats

namespace le {

inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace le

}  // namespace orvostore

template <>
struct std::hash<orvostore::SegmentId> {
  size_t operator()(orvostore::SegmentId s) const noexcept { return std::hash<uint32_t>{}(s.value); }
};
