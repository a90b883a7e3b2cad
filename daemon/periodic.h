// The task that decides how a store-backed NFS daemon ends: it saves the warm
// set at once and every 30 seconds, and on SIGTERM or SIGINT (exit 0) or
// SIGHUP (hand-off, exit 75) saves it once more and ends the process.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "daemon/agent.h"
#include "edge/exit_status.h"
#include "daemon/runtime.h"
#include "daemon/warm.h"

namespace orvod {

enum class StopAction { Tick = 0, Stop = 1, HandOff = 2 };

inline constexpr std::chrono::seconds kWarmSaveInterval{30};

// Installs the listeners for SIGTERM, SIGINT and SIGHUP. Made before the
// listener is bound, so that a signal sent once the daemon serves is never
// met by the default action.
std::unique_ptr<boost::asio::signal_set> stop_signals(boost::asio::io_context& io);

// Never returns: ends the process itself.
boost::asio::awaitable<void> on_stop_and_every_30s(std::shared_ptr<WarmSet> warm,
                                                   std::shared_ptr<const Agent> agent,
                                                   std::unique_ptr<boost::asio::signal_set> signals,
                                                   BlockingExecutor blocking);

}  // namespace orvod
