#include "nfs/transaction_tracker.h"

#include <gtest/gtest.h>

namespace quillport {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// The tracker's wall clock, moved by hand.
struct FakeClock {
  static inline Time now = Time(std::chrono::seconds(1'700'000'000));
  static Time read() { return now; }
};

void reset_clock() { FakeClock::now = Time(std::chrono::seconds(1'700'000'000)); }

class TrackerTest : public ::testing::Test {
 protected:
  // The clock is reset before the tracker reads it.
  bool reset_ = (reset_clock(), true);
  TransactionTracker tracker{60s, &FakeClock::read};
};

TEST_F(TrackerTest, SecondSightIsARetransmissionInEitherState) {
  EXPECT_FALSE(tracker.is_retransmission(1, "127.0.0.1:1000"));
  EXPECT_TRUE(tracker.is_retransmission(1, "127.0.0.1:1000")) << "in progress";
  tracker.mark_processed(1, "127.0.0.1:1000");
  EXPECT_TRUE(tracker.is_retransmission(1, "127.0.0.1:1000")) << "processed";
}

TEST_F(TrackerTest, KeyIncludesTheClientPort) {
  EXPECT_FALSE(tracker.is_retransmission(1, "127.0.0.1:1000"));
  EXPECT_FALSE(tracker.is_retransmission(1, "127.0.0.1:1001"));
  EXPECT_FALSE(tracker.is_retransmission(2, "127.0.0.1:1000"));
}

TEST_F(TrackerTest, ProcessedEntriesExpireAfterRetention) {
  struct Case {
    std::chrono::milliseconds after_processed;
    bool still_retransmission;
  } cases[] = {
      {1s, true},
      {59s, true},
      {60s, true},       // not strictly older than the cutoff
      {61s, false},
      {3600s, false},
  };
  for (const Case& c : cases) {
    reset_clock();
    TransactionTracker t(60s, &FakeClock::read);
    ASSERT_FALSE(t.is_retransmission(7, "a"));
    t.mark_processed(7, "a");
    FakeClock::now += c.after_processed;
    EXPECT_EQ(t.is_retransmission(7, "a"), c.still_retransmission) << c.after_processed.count();
  }
}

TEST_F(TrackerTest, InProgressEntriesNeverExpire) {
  ASSERT_FALSE(tracker.is_retransmission(7, "a"));
  FakeClock::now += 1h;
  EXPECT_TRUE(tracker.is_retransmission(7, "a"));
}

TEST_F(TrackerTest, CleanUpRunsAtMostOncePerSecond) {
  ASSERT_FALSE(tracker.is_retransmission(7, "a"));
  tracker.mark_processed(7, "a");
  FakeClock::now += 59s + 500ms;
  ASSERT_FALSE(tracker.is_retransmission(8, "a"));  // clean-up at 59.5 s keeps 7
  FakeClock::now += 800ms;                           // 60.3 s, 0.8 s since the clean-up
  EXPECT_TRUE(tracker.is_retransmission(7, "a")) << "no clean-up yet";
  FakeClock::now += 300ms;                           // 60.6 s, 1.1 s since the clean-up
  EXPECT_TRUE(tracker.is_retransmission(9, "a") == false);
  EXPECT_FALSE(tracker.is_retransmission(7, "a")) << "the clean-up at 60.6 s dropped 7";
}

TEST_F(TrackerTest, ClockMovingBackwardsStillCleansUp) {
  ASSERT_FALSE(tracker.is_retransmission(7, "a"));
  tracker.mark_processed(7, "a");
  FakeClock::now += 120s;
  ASSERT_FALSE(tracker.is_retransmission(8, "a"));  // removes 7
  FakeClock::now -= 10s;                              // backwards: clean-up runs again, harmlessly
  EXPECT_FALSE(tracker.is_retransmission(7, "a"));
}

// Marks out of time order (a clock that stepped back), an entry still in
// progress and a key handled again after it expired: one clean-up removes
// exactly the processed entries older than the cutoff.
TEST_F(TrackerTest, CleanUpRemovesExactlyTheExpiredEntries) {
  const Time start = FakeClock::now;
  struct Mark {
    uint32_t xid;
    std::chrono::seconds at;  // since start
  } marks[] = {{1, 10s}, {2, 40s}, {3, 5s}, {4, 30s}, {5, 0s}};
  for (const Mark& m : marks) {
    FakeClock::now = start + m.at;
    ASSERT_FALSE(tracker.is_retransmission(m.xid, "a"));
    tracker.mark_processed(m.xid, "a");
  }
  ASSERT_FALSE(tracker.is_retransmission(6, "a"));  // stays in progress
  FakeClock::now = start + 71s;                     // cutoff 11 s: drops 5, 3 and 1
  ASSERT_FALSE(tracker.is_retransmission(1, "a"));  // handled again
  tracker.mark_processed(1, "a");                   // now processed at 71 s
  EXPECT_EQ(tracker.size(), 4u);                    // 2, 4, 6 and 1 again
  FakeClock::now = start + 95s;                     // cutoff 35 s: drops 4, keeps the new 1
  ASSERT_FALSE(tracker.is_retransmission(7, "a"));
  for (uint32_t xid : {1u, 2u, 6u, 7u}) EXPECT_TRUE(tracker.is_retransmission(xid, "a")) << xid;
  EXPECT_EQ(tracker.size(), 4u);
  FakeClock::now = start + 200s;
  ASSERT_FALSE(tracker.is_retransmission(8, "a"));
  EXPECT_EQ(tracker.size(), 3u) << "6, 7 in progress and 8 remain";
}

// Addresses are held once and numbered; an address goes with its last entry
// and its number is given to the next new one. A number given away while an
// entry still refers to it would make that entry answer for the new address.
TEST_F(TrackerTest, AnAddressOutlivesOnlyItsLastEntry) {
  const Time start = FakeClock::now;
  ASSERT_FALSE(tracker.is_retransmission(1, "a"));
  tracker.mark_processed(1, "a");
  FakeClock::now = start + 30s;
  ASSERT_FALSE(tracker.is_retransmission(2, "a"));
  tracker.mark_processed(2, "a");
  FakeClock::now = start + 61s;
  ASSERT_FALSE(tracker.is_retransmission(1, "b"));  // clean-up drops a:1, a keeps a:2
  EXPECT_FALSE(tracker.is_retransmission(2, "c")) << "c must not take a's number";
  EXPECT_TRUE(tracker.is_retransmission(2, "a"));
  tracker.mark_processed(1, "b");
  tracker.mark_processed(2, "c");
  FakeClock::now = start + 200s;
  ASSERT_FALSE(tracker.is_retransmission(9, "d"));  // every address but d is gone
  EXPECT_EQ(tracker.size(), 1u);
  for (const char* addr : {"a", "b", "c"}) {
    EXPECT_FALSE(tracker.is_retransmission(2, addr)) << addr;
    EXPECT_FALSE(tracker.is_retransmission(1, addr)) << addr;
  }
  EXPECT_TRUE(tracker.is_retransmission(9, "d"));
}

TEST_F(TrackerTest, MarkProcessedOfUnknownKeyDoesNothing) {
  tracker.mark_processed(3, "a");
  EXPECT_EQ(tracker.size(), 0u);
}

TEST(TrackerEpoch, CutoffBeforeTheClockEpochRemovesNothing) {
  static Time t = Time::min() + 10s;
  TransactionTracker tracker(60s, [] { return t; });
  ASSERT_FALSE(tracker.is_retransmission(1, "a"));
  tracker.mark_processed(1, "a");
  t += 2s;
  EXPECT_TRUE(tracker.is_retransmission(1, "a"));
}

}  // namespace
}  // namespace quillport
