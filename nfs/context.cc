/*
 * Renders an RPCContext as text for debug logs, nesting the credentials' own debug string when the
 * current call carries any.
 */
#include "nfs/context.h"

#include <fmt/format.h>

namespace quillport {

std::string debug_string(const RPCContext& c) {
  return fmt::format("RPCContext {{ local_port: {}, client_addr: \"{}\", auth: {} }}", c.local_port,
                     c.client_addr,
                     c.auth ? fmt::format("Some({})", debug_string(*c.auth)) : std::string("None"));
}

}  // namespace quillport
