// What the duplicate-request filter holds under a flood of small calls within
// its retention: each call is looked up and ended as the server does, from
// one client address, with the reply of a GETATTR (not kept) or of a WRITE
// (kept). Prints the entries held, what they count against the budget, the
// heap they take (glibc's count of allocated bytes) and the time per call.
// Asserts nothing.
//
//   duplicate_filter_bench [calls (default 2000000)]
//
// What to look for: GETATTRs leave nothing behind, and WRITEs level off at
// the budget (TransactionTracker::kDefaultBudget) however many are sent.
// Before the filter forgot the calls that change nothing, it held every call
// for the retention: about 60 bytes of heap per call, GETATTR or WRITE (2
// million calls held 115 MiB).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nfs/transaction_tracker.h"

namespace {

using quillport::TransactionTracker;

// Allocated from the heap and in mappings of their own (large tables).
size_t heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void flood(const char* name, size_t calls, const std::vector<uint8_t>* reply) {
  const size_t heap_before = heap_bytes();
  // The clock stands still: everything stays within the retention.
  TransactionTracker tracker(std::chrono::seconds(60), [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  });
  const std::string client = "127.0.0.1:1023";
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < calls; ++i) {
    const auto xid = static_cast<uint32_t>(i);
    if (tracker.is_retransmission(xid, client, i).kind != quillport::Retransmission::Kind::None) {
      std::fprintf(stderr, "duplicate_filter_bench: xid %u taken for a retransmission\n", xid);
      std::exit(1);
    }
    if (reply != nullptr) {
      tracker.mark_processed(xid, client, *reply);
    } else {
      tracker.mark_processed(xid, client);
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double heap = static_cast<double>(heap_bytes() - heap_before);
  std::printf("%-8s %9zu calls: %8zu entries, %6.2f MiB of budget, %7.2f MiB heap (%5.1f B/call), %5.0f ns/call\n",
              name, calls, tracker.size(), tracker.budget_used() / 1048576.0, heap / 1048576.0,
              heap / static_cast<double>(calls), ns / static_cast<double>(calls));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t calls = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
  // A WRITE reply: header, status, wcc with both attributes, count, stable, verifier.
  const std::vector<uint8_t> write_reply(24 + 4 + 4 + 24 + 4 + 84 + 4 + 4 + 8, 0x5A);
  flood("GETATTR", calls, nullptr);
  flood("WRITE", calls, &write_reply);
  return 0;
}
