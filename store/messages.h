// The fixed texts of the store's errors, byte for byte: the detail of each
// Corrupt and NewerFormat check, and of the Io and Db failures the store
// makes itself, kept apart so that a test can pin them.
#pragma once

#include <string_view>

namespace orvostore::store_text {

// Records
inline constexpr std::string_view kHeaderMismatch = "record header checksum mismatch";
inline constexpr std::string_view kShortRecord = "record shorter than its header says";
inline constexpr std::string_view kPayloadMismatch = "record payload checksum mismatch";
inline constexpr std::string_view kUnknownKind = "unknown record kind";
inline constexpr std::string_view kUnknownCodec = "unknown codec";

// The segment log and its recovery
inline constexpr std::string_view kPastSegmentEnd = "location past segment end";
inline constexpr std::string_view kMissingSegment = "location names a missing segment";
inline constexpr std::string_view kSameNumber = "two segment files have the same number";
inline constexpr std::string_view kShorterThanCheckpoint = "segment shorter than the checkpoint";
inline constexpr std::string_view kLiveSegmentMissing = "a segment holding live objects is missing";

// Commit records
inline constexpr std::string_view kTruncated = "truncated commit record";
inline constexpr std::string_view kUnknownEntry = "unknown commit entry";
inline constexpr std::string_view kObjectZero = "commit record names object 0";
inline constexpr std::string_view kBadObject = "bad object";
inline constexpr std::string_view kNotUtf8 = "snapshot name is not utf-8";
inline constexpr std::string_view kBlockOutsideDevice = "commit record names a block outside the device";
inline constexpr std::string_view kCommitTooLarge = "commit record too large";

// The metadata database
inline constexpr std::string_view kLacksKey = "checkpoint lacks a required key";
inline constexpr std::string_view kBadObjectRow = "undecodable object row";
inline constexpr std::string_view kBadHashKey = "undecodable hash key";
inline constexpr std::string_view kBadValue = "undecodable metadata value";
inline constexpr std::string_view kBadDeviceSize = "device size out of range";
inline constexpr std::string_view kIdsStartAt1 = "ids start at 1";
inline constexpr std::string_view kLiveNegative = "live bytes never go negative";
inline constexpr std::string_view kMissingObject = "reference to a missing object";
inline constexpr std::string_view kRefOverflow = "reference count overflow";
inline constexpr std::string_view kRefUnderflow = "reference count underflow";
inline constexpr std::string_view kNoRenew = "renew of a transaction that cannot be renewed";

// Objects
inline constexpr std::string_view kNotItsRecord = "record does not belong to the object pointing at it";
inline constexpr std::string_view kUndecodable = "undecodable payload";
inline constexpr std::string_view kHashMismatch = "content hash mismatch";
inline constexpr std::string_view kNodeSize = "node of the wrong size";

// Files and the store directory
inline constexpr std::string_view kShortRead = "failed to fill whole buffer";
inline constexpr std::string_view kAlreadyOpen = "the store at {} is already open";  // the directory
inline constexpr std::string_view kNoFinalComponent = "a store path needs a final component";

}  // namespace orvostore::store_text
