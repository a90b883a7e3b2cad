#include "daemon/xpc.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "daemon/output.h"
#include "daemon/xpc_transport.h"

// g++ 12 mistakes the coroutine frame's own operator new/delete pair for a
// mismatch here; the frame is allocated and freed by the same class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvod::xpc {

static_assert(kPeerRequirement.size() == 117);

namespace {

// SERVED: set once by listen, read-only afterwards; never freed.
std::atomic<const Served*> g_served{nullptr};

[[noreturn]] void fatal(std::string_view message) {
  print_line(message);
  std::abort();
}

const Served& served() {
  const Served* s = g_served.load(std::memory_order_acquire);
  if (s == nullptr) fatal("listen sets the backend before serving");
  return *s;
}

int64_t backend_status(BackendStatus error) {
  // A store write outside the device keeps its own status; everything else
  // is an I/O error.
  const auto n = static_cast<int64_t>(status_number(error));
  return n == STATUS_NO_SPACE ? STATUS_NO_SPACE : STATUS_IO;
}

int64_t fault(const char* what) {
  print_line(fmt::format("orvod: i/o error: {}", what));
  return STATUS_IO;
}

std::vector<uint8_t> le64_pair(const uint64_t v[2]) {
  std::vector<uint8_t> out(16);
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(v[i / 8] >> (8 * (i % 8)));
  return out;
}

// Fills `reply` for `message` and returns its status.
int64_t answer(const Dictionary& message, Dictionary& reply) {
  const uint64_t offset = message.get_uint64("offset");
  const uint64_t length = message.get_uint64("length");
  const uint64_t op = message.get_uint64("op");
  if (op == OP_HELLO) {
    uint64_t hello[2];
    orvod_hello(hello);
    reply.set_data("data", le64_pair(hello));
    return STATUS_OK;
  }
  if (message.get_uint64("instance") != orvod_instance()) return STATUS_STALE_INSTANCE;
  switch (op) {
    case OP_READ: {
      if (length > kMaxRead) return STATUS_INVALID;
      std::vector<uint8_t> buf(std::max<uint64_t>(length, 1));
      uint64_t got = 0;
      const int64_t status = orvod_read(offset, buf.data(), static_cast<uint32_t>(length), &got);
      if (status == STATUS_OK) {
        buf.resize(got);
        reply.set_data("data", std::move(buf));
      }
      return status;
    }
    case OP_WRITE: {
      const std::vector<uint8_t>* data = message.get_data("data");
      if (data == nullptr) return STATUS_INVALID;
      return orvod_write(offset, data->data(), data->size());
    }
    case OP_FLUSH:
      return orvod_flush();
    default:
      return STATUS_INVALID;
  }
}

// Every dictionary gets exactly one reply with a status, whatever it holds
// and however the work ends.
void handle_request(const Dictionary& message, Dictionary& reply) {
  int64_t status = STATUS_IO;
  try {
    status = answer(message, reply);
  } catch (const std::exception& e) {
    status = fault(e.what());
  } catch (...) {
    status = fault("request stopped");
  }
  reply.set_int64("status", status);
}

void on_connection_event(const Connection& connection, Event event) {
  if (!event.message) return;  // errors and the end of the peer: nothing to answer
  auto reply = create_reply(*event.message);
  if (!reply) return;
  dispatch_async(kQosUserInitiated,
                 [message = std::move(event.message), reply = std::move(*reply), connection]() mutable {
                   handle_request(*message, reply);
                   connection.send(std::move(reply));
                 });
}

}  // namespace

uint64_t instance_number() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const uint64_t clock = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  return clock ^ (static_cast<uint64_t>(::getpid()) << 48);
}

void set_served(Served s) {
  auto* cell = new Served(std::move(s));
  const Served* expected = nullptr;
  if (!g_served.compare_exchange_strong(expected, cell, std::memory_order_acq_rel)) fatal("listen called twice");
}

void listen(std::string name, std::shared_ptr<Backend> backend, std::unique_ptr<Trace> trace) {
  const uint64_t instance = instance_number();
  set_served(Served{std::move(trace), std::move(backend), instance});
  print_line(fmt::format("orvod serving block device on xpc:{}", name));
  if (name.find('\0') != std::string::npos) fatal("service name has no NUL");
  const std::string requirement(kPeerRequirement);
  orvod_xpc_listen(name.c_str(), requirement.c_str());
}

boost::asio::awaitable<std::expected<void, ErrorChain>> serve(std::string display_path,
                                                              std::shared_ptr<Backend> backend,
                                                              std::string service_name,
                                                              BlockingExecutor blocking) {
  print_line(fmt::format("orvod serving {}", display_path));
  auto trace = Trace::from_env();
  if (!trace) co_return std::unexpected(std::move(trace.error()));
  std::optional<ErrorChain> failed;
  try {
    auto job = [name = std::move(service_name), backend = std::move(backend),
                trace = std::move(*trace)]() mutable { listen(std::move(name), std::move(backend), std::move(trace)); };
    auto listening = run_blocking(blocking, std::move(job));
    co_await std::move(listening);
  } catch (const std::exception& e) {
    failed = ErrorChain(e.what());
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return std::expected<void, ErrorChain>{};  // listen never returns
}

}  // namespace orvod::xpc

using orvod::xpc::served;

extern "C" {

void orvod_hello(uint64_t out[2]) {
  const auto& s = served();
  out[0] = s.instance;
  auto len = s.backend->len();
  out[1] = len ? *len : 0;
}

uint64_t orvod_instance(void) { return served().instance; }

int64_t orvod_read(uint64_t offset, uint8_t* dst, uint32_t length, uint64_t* result_length) {
  const auto& s = served();
  auto started = s.trace->begin();
  int64_t status = orvod::xpc::STATUS_OK;
  try {
    auto r = s.backend->read(offset, length);
    if (r) {
      if (!r->first.empty()) std::memcpy(dst, r->first.data(), r->first.size());
      *result_length = r->first.size();
    } else {
      status = orvod::xpc::backend_status(r.error());
    }
  } catch (const std::exception& e) {
    status = orvod::xpc::fault(e.what());
  }
  s.trace->end(started, 'R', offset, length);
  return status;
}

int64_t orvod_write(uint64_t offset, const uint8_t* src, uint64_t length) {
  const auto& s = served();
  auto started = s.trace->begin();
  int64_t status = orvod::xpc::STATUS_OK;
  try {
    // A range that wraps past 2^64 lies outside every device; it is never
    // handed on as a wrapped offset.
    if (length > std::numeric_limits<uint64_t>::max() - offset) {
      status = orvod::xpc::STATUS_NO_SPACE;
    } else if (auto r = s.backend->write(offset, std::span<const uint8_t>(src, length)); !r) {
      status = orvod::xpc::backend_status(r.error());
    }
  } catch (const std::exception& e) {
    status = orvod::xpc::fault(e.what());
  }
  s.trace->end(started, 'W', offset, static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX)));
  return status;
}

int64_t orvod_flush(void) {
  const auto& s = served();
  auto started = s.trace->begin();
  int64_t status = orvod::xpc::STATUS_OK;
  try {
    // The store makes every acknowledged write durable with a full sync. An
    // image file is synced too: a flush that answers 0 must mean the data
    // is on disk (the NFS export syncs it at COMMIT alike).
    if (auto r = s.backend->flush(true); !r) status = orvod::xpc::STATUS_IO;
  } catch (const std::exception& e) {
    status = orvod::xpc::fault(e.what());
  }
  s.trace->end(started, 'C', 0, 0);
  return status;
}

void orvod_xpc_listen(const char* name, const char* requirement) {
  using namespace orvod::xpc;
  auto listener = Listener::mach_service(name);
  if (!listener.set_peer_requirement(requirement)) {
    orvod::print_line("orvod: the peer requirement was refused");
    std::abort();
  }
  listener.set_event_handler([](Event event) {
    if (!event.connection) return;
    Connection connection = *event.connection;
    // The connection drops its handler, and with it this reference, when
    // the peer goes.
    connection.set_event_handler([connection](Event e) { on_connection_event(connection, std::move(e)); });
    connection.activate();
  });
  if (auto active = listener.activate(); !active) {
    std::fputs(orvod::ErrorChain(fmt::format("serving xpc:{}", name), {active.error()}).fatal_text().c_str(), stderr);
    orvod::exit_now(1);
  }
  pause_forever();
}

}  // extern "C"
