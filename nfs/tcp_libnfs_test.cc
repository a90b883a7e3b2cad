// The listener against a real RPC client: libnfs's NULL probes of the
// three programs, over one connection each.
#include <poll.h>

#include <chrono>

#include <gtest/gtest.h>

#include "nfs/testing/wire.h"

// After our headers: libnfs defines macros (AUTH_NULL, ...) that would
// otherwise rewrite our enumerators.
extern "C" {
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
}

namespace quillport {
namespace {

struct Outcome {
  bool done = false;
  int status = -1;
};

void on_done(rpc_context*, int status, void*, void* private_data) {
  auto* o = static_cast<Outcome*>(private_data);
  o->done = true;
  o->status = status;
}

// Services `rpc` until `o` is done or five seconds pass.
void pump(rpc_context* rpc, Outcome& o) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!o.done && std::chrono::steady_clock::now() < deadline) {
    pollfd p{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    if (::poll(&p, 1, 100) < 0) break;
    if (rpc_service(rpc, p.revents) < 0) break;
  }
}

TEST(LibnfsClient, NullProbesOfEveryProgram) {
  testing::TestServer server;
  struct Case {
    int program;
    int version;
    int (*null_call)(rpc_context*, rpc_cb, void*);
  } cases[] = {
      {100003, 3, &rpc_nfs3_null_async},
      {100005, 3, &rpc_mount3_null_async},
      {100000, 2, &rpc_pmap2_null_async},
  };
  for (const Case& c : cases) {
    rpc_context* rpc = rpc_init_context();
    ASSERT_NE(rpc, nullptr);
    Outcome connected;
    ASSERT_EQ(rpc_connect_port_async(rpc, "127.0.0.1", server.port(), c.program, c.version,
                                     &on_done, &connected),
              0)
        << rpc_get_error(rpc);
    pump(rpc, connected);
    ASSERT_TRUE(connected.done) << c.program;
    ASSERT_EQ(connected.status, RPC_STATUS_SUCCESS) << rpc_get_error(rpc);
    for (int i = 0; i < 3; ++i) {
      Outcome probe;
      ASSERT_EQ(c.null_call(rpc, &on_done, &probe), 0) << rpc_get_error(rpc);
      pump(rpc, probe);
      EXPECT_TRUE(probe.done) << c.program;
      EXPECT_EQ(probe.status, RPC_STATUS_SUCCESS) << c.program << ": " << rpc_get_error(rpc);
    }
    rpc_destroy_context(rpc);
  }
}

}  // namespace
}  // namespace quillport
