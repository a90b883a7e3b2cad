#pragma once

#include <cstdio>
#include <cstdlib>

namespace orvostore {

// A broken promise between the store's own parts: no caller's input gets
// here, so there is nothing to answer but to stop.
[[noreturn]] inline void fatal(const char* message) {
  std::fprintf(stderr, "orvostore: %s\n", message);
  std::abort();
}

}  // namespace orvostore
