// The async main routine: reads the command line, builds the backend the mode
// serves and either runs a one-shot job or serves it until the accept loop
// fails. Runs inside the runtime.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "edge/error_chain.h"
#include "daemon/runtime.h"

namespace orvod {

// `args` are the arguments without the program name.
boost::asio::awaitable<std::expected<void, ErrorChain>> async_main(std::vector<std::string> args,
                                                                   Runtime* runtime);

}  // namespace orvod
