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

using Kind = Retransmission::Kind;
const std::vector<uint8_t> kReply = {1, 2, 3, 4};

// Whether (xid, address) was new (it is in progress now); whether it was
// known, running or ended; whether it was answered with kReply. end()
// ends a call, keeping kReply.
bool is_new(TransactionTracker& t, uint32_t xid, const std::string& addr) {
  return t.is_retransmission(xid, addr).kind == Kind::None;
}
void end(TransactionTracker& t, uint32_t xid, const std::string& addr) {
  t.mark_processed(xid, addr, kReply);
}
bool known(TransactionTracker& t, uint32_t xid, const std::string& addr) {
  return t.is_retransmission(xid, addr).kind != Kind::None;
}
bool answered(TransactionTracker& t, uint32_t xid, const std::string& addr) {
  Retransmission r = t.is_retransmission(xid, addr);
  return r.kind == Kind::Answered && r.reply == kReply;
}

class TrackerTest : public ::testing::Test {
 protected:
  // The clock is reset before the tracker reads it.
  bool reset_ = (reset_clock(), true);
  TransactionTracker tracker{60s, &FakeClock::read};
};

// A call sent again while it runs is dropped; once it ended, it is answered
// with the reply kept for it, or runs again when none was kept.
TEST_F(TrackerTest, ARetransmissionIsDroppedWhileRunningAndAnsweredOnceEnded) {
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> kept;
    Kind while_running;
    Kind after_end;
  } cases[] = {
      {"reply kept", kReply, Kind::InProgress, Kind::Answered},
      {"empty reply kept", std::vector<uint8_t>{}, Kind::InProgress, Kind::Answered},
      {"nothing kept", std::nullopt, Kind::InProgress, Kind::None},
  };
  uint32_t xid = 0;
  for (const Case& c : cases) {
    ++xid;
    EXPECT_EQ(tracker.is_retransmission(xid, "127.0.0.1:1000").kind, Kind::None) << c.name;
    EXPECT_EQ(tracker.is_retransmission(xid, "127.0.0.1:1000").kind, c.while_running) << c.name;
    if (c.kept) {
      tracker.mark_processed(xid, "127.0.0.1:1000", *c.kept);
    } else {
      tracker.mark_processed(xid, "127.0.0.1:1000");
    }
    for (int again = 0; again < 2; ++again) {
      Retransmission r = tracker.is_retransmission(xid, "127.0.0.1:1000");
      EXPECT_EQ(r.kind, c.after_end) << c.name << " " << again;
      if (c.kept) {
        EXPECT_EQ(r.reply, *c.kept) << c.name;
      } else {
        tracker.mark_processed(xid, "127.0.0.1:1000");  // it ran again and ended
      }
    }
  }
  EXPECT_EQ(tracker.size(), 2u) << "the kept two";
}

// A client that started again reuses xids: a call under a kept xid that
// is not the same call runs, and the reply it gets is kept in the old one's
// place.
TEST_F(TrackerTest, AnotherCallUnderAKeptXidIsANewCall) {
  ASSERT_EQ(tracker.is_retransmission(1, "a", 111).kind, Kind::None);
  tracker.mark_processed(1, "a", kReply);
  const size_t used = tracker.budget_used();
  EXPECT_EQ(tracker.is_retransmission(1, "a", 222).kind, Kind::None);
  EXPECT_EQ(tracker.budget_used(), 0u);
  EXPECT_EQ(tracker.is_retransmission(1, "a", 222).kind, Kind::InProgress);
  const std::vector<uint8_t> other = {9, 9, 9, 9};
  tracker.mark_processed(1, "a", other);
  EXPECT_EQ(tracker.budget_used(), used);
  Retransmission r = tracker.is_retransmission(1, "a", 222);
  EXPECT_EQ(r.kind, Kind::Answered);
  EXPECT_EQ(r.reply, other);
  EXPECT_EQ(tracker.size(), 1u);
}

TEST_F(TrackerTest, KeyIncludesTheClientPort) {
  EXPECT_TRUE(is_new(tracker, 1, "127.0.0.1:1000"));
  EXPECT_TRUE(is_new(tracker, 1, "127.0.0.1:1001"));
  EXPECT_TRUE(is_new(tracker, 2, "127.0.0.1:1000"));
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
    ASSERT_TRUE(is_new(t, 7, "a"));
    end(t, 7, "a");
    FakeClock::now += c.after_processed;
    EXPECT_EQ(answered(t, 7, "a"), c.still_retransmission) << c.after_processed.count();
  }
}

TEST_F(TrackerTest, InProgressEntriesNeverExpire) {
  ASSERT_TRUE(is_new(tracker, 7, "a"));
  FakeClock::now += 1h;
  EXPECT_EQ(tracker.is_retransmission(7, "a").kind, Kind::InProgress);
}

TEST_F(TrackerTest, CleanUpRunsAtMostOncePerSecond) {
  ASSERT_TRUE(is_new(tracker, 7, "a"));
  end(tracker, 7, "a");
  FakeClock::now += 59s + 500ms;
  ASSERT_TRUE(is_new(tracker, 8, "a"));  // clean-up at 59.5 s keeps 7
  FakeClock::now += 800ms;                           // 60.3 s, 0.8 s since the clean-up
  EXPECT_TRUE(known(tracker, 7, "a")) << "no clean-up yet";
  FakeClock::now += 300ms;                           // 60.6 s, 1.1 s since the clean-up
  EXPECT_TRUE(is_new(tracker, 9, "a"));
  EXPECT_TRUE(is_new(tracker, 7, "a")) << "the clean-up at 60.6 s dropped 7";
}

TEST_F(TrackerTest, ClockMovingBackwardsStillCleansUp) {
  ASSERT_TRUE(is_new(tracker, 7, "a"));
  end(tracker, 7, "a");
  FakeClock::now += 120s;
  ASSERT_TRUE(is_new(tracker, 8, "a"));  // removes 7
  FakeClock::now -= 10s;                              // backwards: clean-up runs again, harmlessly
  EXPECT_TRUE(is_new(tracker, 7, "a"));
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
    ASSERT_TRUE(is_new(tracker, m.xid, "a"));
    end(tracker, m.xid, "a");
  }
  ASSERT_TRUE(is_new(tracker, 6, "a"));  // stays in progress
  FakeClock::now = start + 71s;                     // cutoff 11 s: drops 5, 3 and 1
  ASSERT_TRUE(is_new(tracker, 1, "a"));  // handled again
  end(tracker, 1, "a");                   // now processed at 71 s
  EXPECT_EQ(tracker.size(), 4u);                    // 2, 4, 6 and 1 again
  FakeClock::now = start + 95s;                     // cutoff 35 s: drops 4, keeps the new 1
  ASSERT_TRUE(is_new(tracker, 7, "a"));
  for (uint32_t xid : {1u, 2u, 6u, 7u}) EXPECT_TRUE(known(tracker, xid, "a")) << xid;
  EXPECT_EQ(tracker.size(), 4u);
  FakeClock::now = start + 200s;
  ASSERT_TRUE(is_new(tracker, 8, "a"));
  EXPECT_EQ(tracker.size(), 3u) << "6, 7 in progress and 8 remain";
}

// Addresses are held once and numbered; an address goes with its last entry
// and its number is given to the next new one. A number given away while an
// entry still refers to it would make that entry answer for the new address.
TEST_F(TrackerTest, AnAddressOutlivesOnlyItsLastEntry) {
  const Time start = FakeClock::now;
  ASSERT_TRUE(is_new(tracker, 1, "a"));
  end(tracker, 1, "a");
  FakeClock::now = start + 30s;
  ASSERT_TRUE(is_new(tracker, 2, "a"));
  end(tracker, 2, "a");
  FakeClock::now = start + 61s;
  ASSERT_TRUE(is_new(tracker, 1, "b"));  // clean-up drops a:1, a keeps a:2
  EXPECT_TRUE(is_new(tracker, 2, "c")) << "c must not take a's number";
  EXPECT_TRUE(known(tracker, 2, "a"));
  end(tracker, 1, "b");
  end(tracker, 2, "c");
  FakeClock::now = start + 200s;
  ASSERT_TRUE(is_new(tracker, 9, "d"));  // every address but d is gone
  EXPECT_EQ(tracker.size(), 1u);
  for (const char* addr : {"a", "b", "c"}) {
    EXPECT_TRUE(is_new(tracker, 2, addr)) << addr;
    EXPECT_TRUE(is_new(tracker, 1, addr)) << addr;
  }
  EXPECT_TRUE(known(tracker, 9, "d"));
}

TEST_F(TrackerTest, MarkProcessedOfUnknownKeyDoesNothing) {
  end(tracker, 3, "a");
  EXPECT_EQ(tracker.size(), 0u);
}

// A flood of calls within the retention: the kept replies stay within the
// budget, the oldest going first; calls still running are never dropped, and
// a reply larger than the budget is not kept at all.
TEST_F(TrackerTest, AFloodOfCallsKeepsRepliesWithinTheBudget) {
  constexpr size_t kBudget = 64 * 1024;
  const std::vector<uint8_t> reply(100, 7);
  const size_t cost = reply.size() + TransactionTracker::kEntryCost;
  const size_t fits = kBudget / cost;
  TransactionTracker t(60s, &FakeClock::read, kBudget);
  ASSERT_TRUE(is_new(t, 0, "running"));
  constexpr uint32_t kCalls = 100000;
  for (uint32_t xid = 1; xid <= kCalls; ++xid) {
    ASSERT_EQ(t.is_retransmission(xid, "a").kind, Kind::None);
    t.mark_processed(xid, "a", reply);
    ASSERT_LE(t.budget_used(), kBudget);
    if (xid % 1000 == 0) FakeClock::now += 10ms;
  }
  EXPECT_EQ(t.budget_used(), fits * cost);
  EXPECT_EQ(t.size(), fits + 1);
  EXPECT_EQ(t.is_retransmission(kCalls, "a").kind, Kind::Answered) << "the newest is kept";
  EXPECT_EQ(t.is_retransmission(kCalls - fits + 1, "a").kind, Kind::Answered);
  EXPECT_EQ(t.is_retransmission(kCalls - fits, "a").kind, Kind::None) << "evicted, runs again";
  EXPECT_EQ(t.is_retransmission(0, "running").kind, Kind::InProgress);

  ASSERT_TRUE(is_new(t, 1, "big"));
  t.mark_processed(1, "big", std::vector<uint8_t>(kBudget, 1));
  EXPECT_TRUE(is_new(t, 1, "big")) << "too big to keep: forgotten";
  EXPECT_EQ(t.is_retransmission(kCalls, "a").kind, Kind::Answered) << "and nothing else went";
}

TEST(TrackerEpoch, CutoffBeforeTheClockEpochRemovesNothing) {
  static Time t = Time::min() + 10s;
  TransactionTracker tracker(60s, [] { return t; });
  ASSERT_TRUE(is_new(tracker, 1, "a"));
  end(tracker, 1, "a");
  t += 2s;
  EXPECT_TRUE(known(tracker, 1, "a"));
}

}  // namespace
}  // namespace quillport
