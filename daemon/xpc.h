// XPC mode: the backend served as a raw block device to the file-system
// extension, by Mach service name.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/backend.h"
#include "daemon/error_chain.h"
#include "daemon/runtime.h"

namespace orvod::xpc {

// Runs XPC mode after the address rule; returns only with an error.
boost::asio::awaitable<std::expected<void, ErrorChain>> serve(std::string display_path,
                                                              std::shared_ptr<Backend> backend,
                                                              std::string service_name,
                                                              BlockingExecutor blocking);

}  // namespace orvod::xpc
