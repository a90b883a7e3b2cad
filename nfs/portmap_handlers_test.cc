/*
 * Drives the portmap handlers through Harness and checks each encoded reply word by word with
 * ReplyReader. NULL gives a bare success header. GETPORT gives the harness's local port for any
 * mapping, while a three-word mapping fails to decode and gives no reply. Wrong versions or
 * unknown procedures give PROG_MISMATCH or PROC_UNAVAIL, and every reply must end with nothing
 * left over.
 */
#include "nfs/portmap_handlers.h"

#include <gtest/gtest.h>

#include "nfs/testing/harness.h"

namespace quillport {
namespace {

using testing::Bytes;
using testing::encode;
using testing::Harness;
using testing::ReplyReader;

TEST(Portmap, NullAnswersTheBareSuccessHeader) {
  Harness h;
  auto reply = h.portmap(PMAPPROC_NULL, {});
  ASSERT_TRUE(reply);
  ReplyReader r(*reply);
  EXPECT_TRUE(r.success_header());
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Portmap, GetportAnswersTheListenerPortForAnyMapping) {
  Harness h;
  h.local_port = 11120;
  const mapping cases[] = {
      {100003, 3, 6, 0}, {100005, 3, 6, 0}, {424242, 1, 6, 0}, {100003, 3, 17, 0}};
  for (const mapping& m : cases) {
    auto reply = h.portmap(PMAPPROC_GETPORT, encode(m));
    ASSERT_TRUE(reply);
    ReplyReader r(*reply);
    ASSERT_TRUE(r.success_header());
    EXPECT_EQ(r.u32(), 11120u) << debug_string(m);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(Portmap, GetportWithShortMappingIsAnError) {
  Harness h;
  // Only three words are sent, so reading the port word fails.
  auto reply = h.portmap(PMAPPROC_GETPORT, encode(uint32_t{100003}, uint32_t{3}, uint32_t{6}));
  EXPECT_FALSE(reply);
}

TEST(Portmap, VersionAndProcedureAnswers) {
  struct Case {
    uint32_t vers;
    uint32_t proc;
    uint32_t accept_stat;  // 2 PROG_MISMATCH, 3 PROC_UNAVAIL
  };
  const Case cases[] = {
      {3, 0, 2}, {1, 3, 2}, {4, 3, 2},  // only version 2 is served
      {2, 1, 3}, {2, 2, 3}, {2, 4, 3}, {2, 5, 3}, {2, 99, 3},  // SET, UNSET, DUMP, CALLIT, ...
  };
  Harness h;
  for (const Case& c : cases) {
    auto reply = h.portmap(c.proc, encode(mapping{100003, 3, 6, 0}), c.vers);
    ASSERT_TRUE(reply);
    ReplyReader r(*reply);
    EXPECT_EQ(r.accept_stat(), c.accept_stat) << "vers " << c.vers << " proc " << c.proc;
    // The mismatch arm carries the low and high versions, both 2.
    if (c.accept_stat == 2) {
      EXPECT_EQ(r.u32(), 2u);
      EXPECT_EQ(r.u32(), 2u);
    }
    EXPECT_EQ(r.remaining(), 0u);
  }
}

}  // namespace
}  // namespace quillport
