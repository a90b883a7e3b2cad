// MOUNT version 3 wire types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nfs/xdr.h"

namespace quillport {

// The MOUNT program version these types belong to.
inline constexpr uint32_t MOUNT_VERSION = 3;

// The status values sent on the wire, each written by serialize as its 32-bit number.
enum class mountstat3 : uint32_t {
  MNT3_OK = 0,
  MNT3ERR_PERM = 1,
  MNT3ERR_NOENT = 2,
  MNT3ERR_IO = 5,
  MNT3ERR_ACCES = 13,
  MNT3ERR_NOTDIR = 20,
  MNT3ERR_INVAL = 22,
  MNT3ERR_NAMETOOLONG = 63,
  MNT3ERR_NOTSUPP = 10004,
  MNT3ERR_SERVERFAULT = 10006,
};

// The body of a successful MNT reply; the defaulted == compares the handle bytes and the flavor
// list element by element.
struct mountres3_ok {
  std::vector<uint8_t> fhandle;  // the nfs_fh3 bytes
  std::vector<uint32_t> auth_flavors;
  bool operator==(const mountres3_ok&) const = default;
};

namespace XDR {
IoResult<> serialize(ByteWriter& w, mountstat3 v);
IoResult<> serialize(ByteWriter& w, const mountres3_ok& v);
}  // namespace XDR

std::string debug_string(const mountres3_ok& v);

}  // namespace quillport
