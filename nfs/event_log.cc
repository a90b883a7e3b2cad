/*
 * Hands out one spdlog logger per module, named quillport::<module>, creating and registering it
 * on the first request and returning the registered one afterwards.
 */
#include "nfs/event_log.h"

#include <mutex>

#include <spdlog/spdlog.h>

namespace quillport {

std::shared_ptr<spdlog::logger> module_logger(const std::string& module) {
  static std::mutex mu;  // makes get-or-register atomic
  std::lock_guard lock(mu);
  const std::string name = "quillport::" + module;
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace quillport
