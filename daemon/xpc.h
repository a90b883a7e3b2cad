// XPC mode: the backend served as a raw block device to the file-system
// extension, by Mach service name.
//
// Each request is one dictionary with an operation number; each gets exactly
// one reply with a status and, for some operations, data. Requests run on the
// global concurrent queue and reach the backend through the exported entry
// points below, which read the process-wide SERVED cell.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/backend.h"
#include "edge/error_chain.h"
#include "daemon/runtime.h"
#include "daemon/trace.h"

namespace orvod::xpc {

inline constexpr uint64_t OP_HELLO = 0;
inline constexpr uint64_t OP_READ = 1;
inline constexpr uint64_t OP_WRITE = 2;
inline constexpr uint64_t OP_FLUSH = 3;

inline constexpr int64_t STATUS_OK = 0;
// The backend's own status numbers, passed on as they are.
inline constexpr int64_t STATUS_IO = status_number(BackendStatus::Io);
inline constexpr int64_t STATUS_INVALID = 22;
inline constexpr int64_t STATUS_NO_SPACE = status_number(BackendStatus::NoSpace);
inline constexpr int64_t STATUS_STALE_INSTANCE = 70;

// The most one read moves (exactly this much is allowed).
inline constexpr uint64_t kMaxRead = 16 << 20;

// What a peer's code signature must meet.
inline constexpr std::string_view kPeerRequirement =
    "anchor apple generic and identifier \"ai.norwend.orvolan.fskit.OrvoFS\" and certificate "
    "leaf[subject.OU] = \"K7QWZ2MR5N\"";

// The state of the service; read-only once SERVED holds it.
struct Served {
  std::unique_ptr<Trace> trace;
  std::shared_ptr<Backend> backend;
  uint64_t instance = 0;
};

// This process's instance number: nanoseconds since the Unix epoch (lower 64
// bits; 0 before the epoch) xor the process id shifted left by 48.
uint64_t instance_number();

// Sets SERVED; a second call is fatal ("listen called twice").
void set_served(Served served);

// Serves `name` for the rest of the process: sets SERVED, prints the start-up
// line and runs the listener.
[[noreturn]] void listen(std::string name, std::shared_ptr<Backend> backend, std::unique_ptr<Trace> trace);

// XPC mode in the main routine, after the address rule: returns only with an
// error.
boost::asio::awaitable<std::expected<void, ErrorChain>> serve(std::string display_path,
                                                              std::shared_ptr<Backend> backend,
                                                              std::string service_name,
                                                              BlockingExecutor blocking);

}  // namespace orvod::xpc

// Exported from orvod with C linkage. Each needs SERVED to be set.
extern "C" {
// Writes the instance number, then the device size (0 when it cannot be read).
void orvod_hello(uint64_t out[2]);
uint64_t orvod_instance(void);
// 0, or the backend's status (28 stays 28, any other becomes 5).
int64_t orvod_read(uint64_t offset, uint8_t* dst, uint32_t length, uint64_t* result_length);
// 0, 28 or 5.
int64_t orvod_write(uint64_t offset, const uint8_t* src, uint64_t length);
// A full flush of the store: 0 or 5. An image file needs nothing.
int64_t orvod_flush(void);
// Listens on the Mach service `name`, admitting peers that meet
// `requirement`; never returns.
[[noreturn]] void orvod_xpc_listen(const char* name, const char* requirement);
}
