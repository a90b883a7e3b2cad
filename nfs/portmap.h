// Portmap version 2 wire types.
#pragma once

#include <cstdint>
#include <string>

#include "nfs/xdr.h"

namespace quillport {

inline constexpr uint32_t PORTMAP_VERSION = 2;
inline constexpr uint32_t PMAPPROC_NULL = 0;
// Only NULL and GETPORT are named because they are the only procedures served.
inline constexpr uint32_t PMAPPROC_GETPORT = 3;

// The fields are in wire order. A GETPORT request carries 0 as its port.
struct mapping {
  uint32_t prog = 0;
  uint32_t vers = 0;
  uint32_t prot = 0;
  uint32_t port = 0;
  // Equality compares all four fields.
  bool operator==(const mapping&) const = default;
};

namespace XDR {
IoResult<> serialize(ByteWriter& w, const mapping& v);
IoResult<> deserialize(XdrReader& r, mapping& v);
}  // namespace XDR

std::string debug_string(const mapping& v);

}  // namespace quillport
