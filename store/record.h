// The record: the unit of the segment log, a checksummed header and its
// payload, and the checks a record read back must pass.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "store/types.h"

namespace orvostore {

inline constexpr uint32_t kRecordMagic = 0x4F525631;  // "ORV1"
inline constexpr size_t kRecordHeaderSize = 52;

// The 52-byte header in front of every record; all integers little-endian.
struct RecordHeader {
  uint32_t magic = kRecordMagic;
  RecordKind kind = RecordKind::Block;
  Codec codec = Codec::Raw;
  uint16_t reserved = 0;
  uint32_t len = 0;      // payload bytes
  Hash hash{};           // blocks, nodes: of the decoded 4096 bytes; commits: of the payload
  uint32_t payload_crc = 0;
  uint32_t header_crc = 0;  // of bytes 0..47

  // A header for `payload` with both checksums filled in.
  static RecordHeader make(RecordKind kind, Codec codec, const Hash& hash,
                           std::span<const uint8_t> payload);
  std::array<uint8_t, kRecordHeaderSize> encode() const;
};

struct VerifiedRecord {
  RecordHeader header;
  std::span<const uint8_t> payload;  // points into the bytes passed to verify_record
};

// Checks the record at the start of `bytes` (which run to the end of the
// available data): header checksum and magic, kind, codec, length, payload
// checksum, in that order. Neither the reserved bytes nor the hash are checked.
Result<VerifiedRecord> verify_record(std::span<const uint8_t> bytes);
// The same checks, in the same order, of a record read as its header (the
// first 52 bytes of `header`) and its payload apart (`payload` holds the
// bytes after the header, as many as the record's location says).
Result<VerifiedRecord> verify_record_parts(std::span<const uint8_t> header, std::span<const uint8_t> payload);

}  // namespace orvostore
