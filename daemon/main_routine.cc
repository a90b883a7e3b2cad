/*
 * Runs the daemon's command once it has been parsed: either one of two one-shot jobs (warm replay,
 * store creation) or a serving mode. A serving mode opens its backend in open_backend, then
 * address_rule picks XPC or TCP. serve_tcp builds the start time, the optional warm set and agent,
 * the trace and the ImageExport, binds the listener, prints the serving line and awaits the accept
 * loop. Its end is always returned as a failure. Errors travel as ErrorChain inside std::expected
 * up to the caller.
 */
#include "daemon/main_routine.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/agent.h"
#include "daemon/backend.h"
#include "daemon/command_line.h"
#include "daemon/image_export.h"
#include "daemon/output.h"
#include "daemon/periodic.h"
#include "daemon/trace.h"
#include "daemon/warm.h"
#include "daemon/xpc.h"
#include "nfs/tcp.h"
#include "store/store.h"

// g++ 12 mistakes the coroutine frame's own operator new/delete pair for a
// mismatch here; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvod {

namespace asio = boost::asio;
using Outcome = std::expected<void, ErrorChain>;

namespace {

// Lets functions returning Outcome or expected<Serving, ErrorChain> write return fail(...).
std::unexpected<ErrorChain> fail(ErrorChain e) { return std::unexpected(std::move(e)); }

// Replays the warm list from c.path onto the device c.second and reports whole MiB, dropping the
// fraction (1.25 MiB prints 1), with the time to two decimals.
Outcome warm_mode(const Command& c) {
  const auto t0 = std::chrono::steady_clock::now();
  auto bytes = warm::replay(c.path, c.second);
  if (!bytes) return fail(ErrorChain::from_code(bytes.error()));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  print_line(fmt::format("warmed {} MiB from {} in {:.2f}s", *bytes >> 20, c.second, secs));
  return {};
}

// The size is parsed before Store::create, so an invalid number leaves no directory behind.
Outcome create_store_mode(const Command& c) {
  // Parsed before anything is created.
  auto bytes = parse_u64(c.second);
  if (!bytes) return fail(ErrorChain(bytes.error()));
  auto store = orvostore::Store::create(c.path, *bytes);
  if (!store) return fail(ErrorChain::from_store(store.error()));
  // Closed at once: the checkpoint thread stops, nothing is flushed.
  { auto closing = std::move(*store); }
  print_line(fmt::format("created {} ({} bytes)", c.path, *bytes));
  return {};
}

// The serving start-up over TCP, from the start time to the accept loop.
asio::awaitable<Outcome> serve_tcp(std::string display, Listen listen, std::shared_ptr<Backend> backend,
                                   std::optional<Layout> layout, Runtime* rt) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count means a time before 1970; it is refused because the seconds are cast to
  // uint32_t for the NFS start time.
  if (since_epoch.count() < 0) co_return fail(ErrorChain("the system clock is before the Unix epoch"));
  const quillport::nfstime3 start{
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()), 0};

  std::shared_ptr<WarmSet> warm;
  // Only a store gets a warm set, opened on its own path (display).
  if (backend->is_store()) warm = std::make_shared<WarmSet>(WarmSet::open(display));

  std::shared_ptr<const Agent> agent;
  // A layout is present only in agent mode, so only then is there an agent.
  if (layout) agent = std::make_shared<const Agent>(Agent{*layout, listen.port});

  if (warm) {
    // Detached: never awaited here, and it lives alongside the accept loop with the stop signals
    // of this io context.
    asio::co_spawn(rt->io(), on_stop_and_every_30s(warm, agent, stop_signals(rt->io()), rt->blocking()),
                   asio::detached);
  }

  auto trace = Trace::from_env();
  // A trace that cannot be opened ends start-up before any listener is bound.
  if (!trace) co_return fail(std::move(trace.error()));

  // The daemon's own uid and gid become the owner reported for the file.
  auto fs = std::make_shared<ImageExport>(std::move(*trace), backend, warm, start, ::getuid(), ::getgid(),
                                          rt->blocking());
  auto binding = quillport::NFSTcpListener::bind(listen.addr, fs);
  auto listener = co_await std::move(binding);
  // A bind failure, such as a port already in use, returns its message as the error.
  if (!listener) co_return fail(ErrorChain(listener.error().message));

  // Printed only after the bind succeeded, so a reader of this line can connect.
  print_line(fmt::format("orvod serving {} on {}", display, listen.addr));

  // The agent's attach job runs on the blocking executor only once the listener is bound.
  if (agent) asio::post(rt->blocking(), [agent] { agent::attach_job(agent); });

  (*listener)->set_connection_contexts(rt->lanes());
  // handle_forever ends only with an error, which is returned as the failure.
  auto accepting = (*listener)->handle_forever();
  quillport::IoError err = co_await std::move(accepting);
  co_return fail(ErrorChain(err.message));
}

// What a serving mode serves, built before the address rule.
struct Serving {
  std::string display;
  std::shared_ptr<Backend> backend;
  std::optional<Layout> layout;  // agent mode only
  // Set from the command line; agent mode replaces it with its fixed loopback port.
  std::optional<std::string> addr;
};

// Opens the storage for Agent, Store or Image mode. On failure it returns the backend's error, and
// no listen address has been checked yet.
std::expected<Serving, ErrorChain> open_backend(Command c) {
  Serving s;
  s.addr = std::move(c.addr);
  switch (c.mode) {
    case Mode::Agent: {
      auto prepared = agent::prepare();
      if (!prepared) return fail(std::move(prepared.error()));
      s.display = prepared->layout.store_dir.string();
      s.layout = std::move(prepared->layout);
      s.backend = Backend::from_store(std::move(prepared->store));
      // Any address given on the command line is ignored in agent mode.
      s.addr = fmt::format("127.0.0.1:{}", kAgentPort);
      return s;
    }
    case Mode::Store: {
      auto store = orvostore::Store::open(c.path);
      if (!store) return fail(ErrorChain::from_store(store.error()));
      s.backend = Backend::from_store(std::move(*store));
      break;
    }
    case Mode::Image: {
      auto file = Backend::open_file(c.path);
      if (!file) return fail(std::move(file.error()));
      s.backend = std::move(*file);
      break;
    }
    case Mode::Warm:
    case Mode::CreateStore:
      // async_main returns for both of these modes before calling open_backend, so they never
      // reach here.
      std::abort();  // one-shot modes serve nothing
  }
  // For Store and Image the display name is the path as typed; agent mode returned earlier with
  // its store directory.
  s.display = std::move(c.path);
  return s;
}

}  // namespace

// Parses the arguments, runs a one-shot mode to completion, or opens the backend and serves it. A
// backend error is reported before any address error, since the address rule runs second.
asio::awaitable<Outcome> async_main(std::vector<std::string> args, Runtime* rt) {
  auto command = parse_command_line(args);
  if (!command) co_return fail(std::move(command.error()));
  if (command->mode == Mode::Warm) co_return warm_mode(*command);
  if (command->mode == Mode::CreateStore) co_return create_store_mode(*command);

  auto serving = open_backend(std::move(*command));
  if (!serving) co_return fail(std::move(serving.error()));
  auto listen = address_rule(serving->addr);
  if (!listen) co_return fail(std::move(listen.error()));
  Outcome served;
  // An XPC name from the address rule selects XPC serving; otherwise the checked TCP address is
  // served.
  if (listen->xpc_name) {
    auto xpc_mode = xpc::serve(serving->display, serving->backend, *listen->xpc_name, rt->blocking());
    served = co_await std::move(xpc_mode);
  } else {
    auto tcp_mode = serve_tcp(std::move(serving->display), std::move(*listen), std::move(serving->backend),
                              std::move(serving->layout), rt);
    served = co_await std::move(tcp_mode);
  }
  co_return served;
}

}  // namespace orvod
