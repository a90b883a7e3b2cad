// Agent mode: the drive's per-user background service. It takes its paths
// from HOME, logs to the log file, creates the store on first run, serves it
// on 127.0.0.1:11120 and attaches it as the volume.
//
// Not built on this platform yet: prepare() refuses, so nothing below it
// runs. The shape is the one the serving start-up and the periodic task use.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "daemon/error_chain.h"
#include "daemon/layout.h"
#include "store/store.h"

namespace orvod {

inline constexpr uint16_t kAgentPort = 11120;

struct Agent {
  Layout layout;
  uint16_t port = 0;

  // Ejects the disk and unmounts the export; never fails.
  void detach() const;
};

namespace agent {

struct Prepared {
  Layout layout;
  orvostore::Store store;
};

// Installed paths, log redirection, store creation, running-executable
// marker, then the store opened.
std::expected<Prepared, ErrorChain> prepare();

// The blocking job started after the serving line.
void attach_job(std::shared_ptr<const Agent> agent);

}  // namespace agent

}  // namespace orvod
