// The server's leveled event facade: one named logger per module. Loggers are
// registered with spdlog without sinks, so nothing is seen unless a program
// (or a test) adds one.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace quillport {

// The logger of `module` ("tcp", "rpcwire", ...), created on first use.
std::shared_ptr<spdlog::logger> module_logger(const std::string& module);

}  // namespace quillport
