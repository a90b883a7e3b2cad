/*
 * Encodes and decodes a portmap mapping as four XDR 32-bit words in the order prog, vers, prot,
 * port, and formats it for logs.
 */
#include "nfs/portmap.h"

#include <fmt/format.h>

namespace quillport {

namespace XDR {

IoResult<> serialize(ByteWriter& w, const mapping& v) {
  for (uint32_t word : {v.prog, v.vers, v.prot, v.port}) {
    if (auto r = w.write_u32(word); !r) return r;
  }
  return {};
}

IoResult<> deserialize(XdrReader& r, mapping& v) {
  // Decoding stops at the first word that fails, so the words before it stay set.
  for (uint32_t* word : {&v.prog, &v.vers, &v.prot, &v.port}) {
    auto got = r.read_u32();
    if (!got) return std::unexpected(got.error());
    *word = *got;
  }
  return {};
}

}  // namespace XDR

std::string debug_string(const mapping& v) {
  return fmt::format("mapping {{ prog: {}, vers: {}, prot: {}, port: {} }}", v.prog, v.vers,
                     v.prot, v.port);
}

}  // namespace quillport
