// The duplicate-request filter. A call is known by its xid and client
// address; a client that reconnects from the same port is the same client.
// A call sent again while the first is still running is dropped: the first
// answers. Once a call has ended, the filter keeps the reply of one that
// changed something, so that a retransmission (its reply was lost with a
// broken connection) gets that reply instead of changing it twice; a call
// that changes nothing is forgotten when it ends and runs again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/mutex.h"

namespace quillport {

struct TransactionState {
  enum class Kind { InProgress, Processed };
  Kind kind = Kind::InProgress;
  std::chrono::system_clock::time_point processed_at;  // set for Processed

  static TransactionState InProgress() { return {}; }
  static TransactionState Processed(std::chrono::system_clock::time_point t) {
    return {Kind::Processed, t};
  }
};

// What the filter knew of a call when it arrived.
struct Retransmission {
  enum class Kind {
    None,        // a new call, now in progress
    InProgress,  // the same call is running: drop this one
    Answered,    // the same call ended: answer `reply` again
  };
  Kind kind = Kind::None;
  std::vector<uint8_t> reply;
};

class TransactionTracker {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // What the kept replies may hold in all, each counted with kEntryCost.
  static constexpr size_t kDefaultBudget = 8 << 20;
  // About what the maps spend on one kept reply besides its bytes.
  static constexpr size_t kEntryCost = 160;

  // `clock` reads the wall clock; tests pass their own.
  explicit TransactionTracker(std::chrono::system_clock::duration retention,
                              Clock clock = &std::chrono::system_clock::now,
                              size_t budget = kDefaultBudget);

  static std::shared_ptr<TransactionTracker> make(std::chrono::system_clock::duration retention);

  // Looks (xid, address) up, and records it as in progress unless it is
  // known. Check and insert are atomic, so of two identical calls arriving
  // together exactly one is handled. `request` tells apart calls that share
  // an xid and address (a client that started again with the same xids): a
  // kept reply answers only a call with the same `request`; another takes
  // its place as a new call. Cleans up at most once a second: every kept
  // reply older than the retention goes.
  Retransmission is_retransmission(uint32_t xid, const std::string& client_addr,
                                   uint64_t request = 0);
  // The call has ended. With `reply`, the reply is kept for its
  // retransmissions for the retention, while the budget allows (the oldest
  // go first); without, or if it alone is beyond the budget, the call is
  // forgotten.
  void mark_processed(uint32_t xid, const std::string& client_addr,
                      std::optional<std::span<const uint8_t>> reply = std::nullopt);

  size_t size() const;          // entries held, for tests
  size_t budget_used() const;   // what the kept replies count against the budget

 private:
  // The key is the xid and the number of the client address. Each address
  // text is held once, with the count of entries that refer to it, and
  // dropped with the last of them.
  using Key = uint64_t;
  using Ticks = std::chrono::system_clock::rep;
  static constexpr Ticks kInProgress = std::numeric_limits<Ticks>::min();
  struct Entry {
    Ticks at = kInProgress;  // when the call ended
    uint64_t request = 0;
    std::vector<uint8_t> reply;  // kept once ended; an entry that ended always has one
  };
  using Entries = std::unordered_map<Key, Entry>;
  struct Address {
    uint32_t id;
    uint32_t entries;
  };
  using Addresses = std::unordered_map<std::string, Address>;

  void clean_up(std::chrono::system_clock::time_point cutoff) REQUIRES(transactions_mu_);
  // The number of `client_addr`, or none when no entry refers to it.
  std::optional<uint32_t> find_address(const std::string& client_addr) const
      REQUIRES(transactions_mu_);
  // Drops the entry's kept reply, if it has one, from the budget and the age order.
  void forget_reply(Entries::iterator it) REQUIRES(transactions_mu_);
  void erase(Entries::iterator it) REQUIRES(transactions_mu_);

  const std::chrono::system_clock::duration retention_;
  const Clock clock_;
  const size_t budget_;

  // Lock order: transactions_mu_ before housekeeping_mu_; mark_processed takes
  // transactions_mu_ alone. Neither is held across any wait.
  mutable orvolan::Mutex transactions_mu_ ACQUIRED_BEFORE(housekeeping_mu_);
  Entries transactions_ GUARDED_BY(transactions_mu_);
  // The entries that ended, oldest first: (time ended, key).
  std::set<std::pair<Ticks, Key>> by_age_ GUARDED_BY(transactions_mu_);
  size_t used_ GUARDED_BY(transactions_mu_) = 0;  // of budget_, by the entries in by_age_
  Addresses addresses_ GUARDED_BY(transactions_mu_);
  std::vector<Addresses::value_type*> by_id_ GUARDED_BY(transactions_mu_);  // null: free
  std::vector<uint32_t> free_ids_ GUARDED_BY(transactions_mu_);
  orvolan::Mutex housekeeping_mu_;
  std::chrono::system_clock::time_point housekeeping_ GUARDED_BY(housekeeping_mu_);  // last clean-up
};

}  // namespace quillport
