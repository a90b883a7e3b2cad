#include "daemon/periodic.h"

#include <csignal>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/output.h"

namespace orvod {

namespace asio = boost::asio;

std::unique_ptr<asio::signal_set> stop_signals(asio::io_context& io) {
  return std::make_unique<asio::signal_set>(io, SIGTERM, SIGINT, SIGHUP);
}

namespace {

StopAction action_for(int signal) { return signal == SIGHUP ? StopAction::HandOff : StopAction::Stop; }

void save(const WarmSet& warm) {
  auto r = warm.save();
  if (!r) print_line(fmt::format("orvod: saving warm set failed: {}", r.error().message()));
}

}  // namespace

asio::awaitable<void> on_stop_and_every_30s(std::shared_ptr<WarmSet> warm, std::shared_ptr<const Agent> agent,
                                            std::unique_ptr<asio::signal_set> signals, BlockingExecutor blocking) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick fires at once
  for (;;) {
    timer.expires_at(next_tick);
    // Both waits run together; a signal that completed alongside the tick is
    // never dropped, since the results of both are looked at.
    auto group = asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                         signals->async_wait(asio::deferred));
    auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, timer_ec, signal_ec, signal] = co_await std::move(waiting);
    (void)order;
    (void)timer_ec;
    StopAction action = StopAction::Tick;
    if (!signal_ec) action = action_for(signal);

    if (action != StopAction::Tick && agent) {
      try {
        // A hand-off leaves the volume mounted, but no step of the attach
        // may outlive this daemon: the next one would work beside it.
        auto job = [agent, action] { action == StopAction::Stop ? agent->detach() : agent->hand_off(); };
        auto pending = run_blocking(blocking, std::move(job));
        co_await std::move(pending);
      } catch (const std::exception&) {
        // A failed detach job changes nothing: the daemon stops anyway.
      }
    }
    save(*warm);
    switch (action) {
      case StopAction::Tick:
        next_tick += kWarmSaveInterval;
        break;
      case StopAction::Stop:
        exit_now(0);
      case StopAction::HandOff:
        print_line("orvod: handing off to the installed orvod");
        exit_now(kHandOffStatus);
    }
  }
}

}  // namespace orvod
