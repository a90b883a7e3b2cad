/*
 * Builds and checks record headers: make fills in both checksums, encode lays the header out
 * little-endian, and the verify functions check a record read back and return its payload as a
 * span into the bytes they were given.
 */
#include "store/messages.h"
#include "store/record.h"

#include <algorithm>

#include "store/codec.h"

namespace orvostore {
namespace {

// The header checksum covers bytes 0 to 47, everything before header_crc itself at byte 48.
constexpr size_t kHeaderCrcSpan = 48;

}  // namespace

RecordHeader RecordHeader::make(RecordKind kind, Codec codec, const Hash& hash,
                                std::span<const uint8_t> payload) {
  RecordHeader h;
  h.kind = kind;
  h.codec = codec;
  h.len = uint32_t(payload.size());
  h.hash = hash;
  h.payload_crc = crc32c(payload);
  // Encoded while header_crc is still 0; that field lies past kHeaderCrcSpan, so its value does
  // not affect the checksum.
  const auto bytes = h.encode();
  h.header_crc = crc32c(std::span(bytes).first(kHeaderCrcSpan));
  return h;
}

std::array<uint8_t, kRecordHeaderSize> RecordHeader::encode() const {
  std::array<uint8_t, kRecordHeaderSize> b{};
  le::put32(&b[0], magic);
  b[4] = uint8_t(kind);
  b[5] = uint8_t(codec);
  le::put16(&b[6], reserved);
  le::put32(&b[8], len);
  std::copy(hash.begin(), hash.end(), b.begin() + 12);
  le::put32(&b[44], payload_crc);
  le::put32(&b[48], header_crc);
  return b;
}

Result<VerifiedRecord> verify_record(std::span<const uint8_t> bytes) {
  if (bytes.size() < kRecordHeaderSize) return fail(Error::corrupt(store_text::kHeaderMismatch));
  return verify_record_parts(bytes.first(kRecordHeaderSize), bytes.subspan(kRecordHeaderSize));
}

Result<VerifiedRecord> verify_record_parts(std::span<const uint8_t> bytes, std::span<const uint8_t> payload) {
  if (bytes.size() < kRecordHeaderSize || le::get32(&bytes[0]) != kRecordMagic ||
      le::get32(&bytes[48]) != crc32c(bytes.first(kHeaderCrcSpan))) {
    return fail(Error::corrupt(store_text::kHeaderMismatch));
  }
  // Checked after the header checksum, so an unknown kind or codec in an intact header reads as a
  // newer format, while a damaged byte reads as corruption.
  if (bytes[4] > uint8_t(RecordKind::Commit)) return fail(Error::newer_format(store_text::kUnknownKind));
  if (bytes[5] > uint8_t(Codec::Lz4)) return fail(Error::newer_format(store_text::kUnknownCodec));
  VerifiedRecord r;
  r.header.magic = kRecordMagic;
  r.header.kind = RecordKind(bytes[4]);
  r.header.codec = Codec(bytes[5]);
  r.header.reserved = le::get16(&bytes[6]);
  r.header.len = le::get32(&bytes[8]);
  std::copy_n(&bytes[12], r.header.hash.size(), r.header.hash.begin());
  r.header.payload_crc = le::get32(&bytes[44]);
  r.header.header_crc = le::get32(&bytes[48]);
  if (payload.size() < r.header.len) return fail(Error::corrupt(store_text::kShortRecord));
  // Bytes past len, such as the records that follow in a scan window, are left out of the payload.
  r.payload = payload.first(r.header.len);
  if (crc32c(r.payload) != r.header.payload_crc) {
    return fail(Error::corrupt(store_text::kPayloadMismatch));
  }
  return r;
}

}  // namespace orvostore
