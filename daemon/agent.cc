#include "daemon/agent.h"

namespace orvod {

void Agent::detach() const {}

namespace agent {

std::expected<Prepared, ErrorChain> prepare() {
  auto layout = Layout::current();
  if (!layout) return std::unexpected(std::move(layout.error()));
  return std::unexpected(ErrorChain("agent mode is not available on this platform yet"));
}

void attach_job(std::shared_ptr<const Agent>) {}

}  // namespace agent

}  // namespace orvod
