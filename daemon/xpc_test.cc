// The SERVED cell and its fatal messages, and the instance number. Each
// death test runs in a forked child; this process never sets the cell, so it
// starts out unset in every child.
#include "daemon/xpc.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "daemon/test_support.h"

namespace orvod::xpc {
namespace {

class XpcCell : public ::testing::Test {
 protected:
  // Forked without running the program again, so that the child runs
  // exactly this statement whatever selects the tests of a program.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(XpcCell, EntryPointsBeforeListenAreFatal) {
  EXPECT_DEATH(orvod_instance(), "^listen sets the backend before serving\n");
  EXPECT_DEATH(orvod_flush(), "^listen sets the backend before serving\n");
  uint64_t hello[2];
  EXPECT_DEATH(orvod_hello(hello), "^listen sets the backend before serving\n");
}

TEST_F(XpcCell, SecondListenIsFatal) {
  EXPECT_DEATH(
      {
        set_served(Served{std::make_unique<Trace>(), nullptr, 1});
        set_served(Served{std::make_unique<Trace>(), nullptr, 2});
      },
      "^listen called twice\n");
}

TEST_F(XpcCell, ServiceNameWithNulIsFatalAfterTheStartUpLine) {
  // The line holds the NUL, which the death test's matcher cannot see past:
  // standard error goes to a file instead.
  testing::ScratchDir dir;
  const auto err = dir / "stderr";
  EXPECT_DEATH(
      {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        listen(std::string("a\0b", 3), nullptr, std::make_unique<Trace>());
      },
      "");
  EXPECT_EQ(testing::read_text(err), std::string("orvod serving block device on xpc:a\0b\nservice name has no NUL\n", 62));
}

TEST(XpcInstance, ClockNanosecondsXorProcessId) {
  const auto now = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  const uint64_t before = now();
  const uint64_t clock = instance_number() ^ (static_cast<uint64_t>(::getpid()) << 48);
  const uint64_t after = now();
  EXPECT_GE(clock, before);
  EXPECT_LE(clock, after);
}

}  // namespace
}  // namespace orvod::xpc
