#include "daemon/xpc.h"

namespace orvod::xpc {

boost::asio::awaitable<std::expected<void, ErrorChain>> serve(std::string, std::shared_ptr<Backend>,
                                                              std::string, BlockingExecutor) {
  co_return std::unexpected(ErrorChain("XPC mode is not available on this platform yet"));
}

}  // namespace orvod::xpc
