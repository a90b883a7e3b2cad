// orvod: serves an image file or a store as "disk.img" over NFS on loopback.
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "daemon/error_chain.h"
#include "daemon/main_routine.h"
#include "daemon/output.h"
#include "daemon/runtime.h"
#include "util/utf8.h"

int main(int argc, char** argv) {
  // A peer that goes away must surface as a write error, never end the daemon.
  std::signal(SIGPIPE, SIG_IGN);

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
