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

namespace {

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must surface as a write error, never end the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (const auto& a : args) {
    if (!valid_utf8(a)) {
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
