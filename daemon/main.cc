// orvod: serves an image file or a store as "disk.img" over NFS on loopback.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "edge/error_chain.h"
#include "daemon/main_routine.h"
#include "daemon/output.h"
#include "daemon/runtime.h"
#include "util/utf8.h"

// g++ 12 mistakes the coroutine frame's own operator new/delete pair for a
// mismatch here; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

int main(int argc, char** argv) {
  // A peer that goes away must surface as a write error, never end the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  // Every 1 MiB READ and WRITE moves buffers of about a MiB through the
  // allocator: the record, the data, the reply. Above its default threshold
  // glibc maps each one fresh and unmaps it when freed, so every call paid
  // hundreds of page faults and the zeroing of every page. Served from the
  // heap and kept there, they are reused from call to call. What the heap
  // keeps is bounded by what the connections may hold at once.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (const auto& a : args) {
    if (!orvolan::valid_utf8(a)) {
      std::fputs(orvod::ErrorChain("command-line argument is not valid UTF-8").fatal_text().c_str(), stderr);
      return 1;
    }
  }

  std::unique_ptr<orvod::Runtime> runtime;
  try {
    runtime = std::make_unique<orvod::Runtime>();
  } catch (const std::exception& e) {
    orvod::print_line(fmt::format("Failed building the Runtime: {}", e.what()));
    return 101;
  }

  // The process ends from inside the routine's completion: whatever other
  // tasks and jobs still run are not waited for.
  boost::asio::co_spawn(runtime->io(), orvod::async_main(std::move(args), runtime.get()),
                        [](std::exception_ptr ep, std::expected<void, orvod::ErrorChain> result) {
                          if (ep) {
                            std::string what = "the main routine stopped";
                            try {
                              std::rethrow_exception(ep);
                            } catch (const std::exception& e) {
                              what = e.what();
                            } catch (...) {
                            }
                            result = std::unexpected(orvod::ErrorChain(what));
                          }
                          if (!result) {
                            std::fputs(result.error().fatal_text().c_str(), stderr);
                            orvod::exit_now(1);
                          }
                          orvod::exit_now(0);
                        });
  runtime->run();
  return 0;
}
