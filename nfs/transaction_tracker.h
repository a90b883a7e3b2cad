// The duplicate-request filter: a call whose (xid, client address) was seen
// recently is a retransmission and gets no reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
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

class TransactionTracker {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `clock` reads the wall clock; tests pass their own.
  explicit TransactionTracker(std::chrono::system_clock::duration retention,
                              Clock clock = &std::chrono::system_clock::now);

  static std::shared_ptr<TransactionTracker> make(std::chrono::system_clock::duration retention);

  // True if (xid, address) is known, in either state; otherwise records it as
  // in progress. Check and insert are atomic, so of two identical calls
  // arriving together exactly one is handled. Cleans up at most once a second:
  // every processed entry older than the retention goes, found through the
  // expiry queue, so a clean-up costs what it removes, not what the map holds.
  bool is_retransmission(uint32_t xid, const std::string& client_addr);
  void mark_processed(uint32_t xid, const std::string& client_addr);

  size_t size() const;  // entries held, for tests

 private:
  // Held once per call for a minute, so kept small: the key is the xid and
  // the number of the client address, the state one time (kInProgress while
  // in progress). Each address text is held once, with the count of entries
  // that refer to it, and dropped with the last of them.
  using Key = uint64_t;
  using Ticks = std::chrono::system_clock::rep;
  static constexpr Ticks kInProgress = std::numeric_limits<Ticks>::min();
  struct Address {
    uint32_t id;
    uint32_t entries;
  };
  using Addresses = std::unordered_map<std::string, Address>;

  // When a key was marked processed, oldest first. An item whose key has
  // since gone or been marked again is skipped when it comes up.
  struct Expiry {
    Ticks at;
    Key key;
    bool operator>(const Expiry& o) const { return at > o.at; }
  };
  using ExpiryQueue = std::priority_queue<Expiry, std::vector<Expiry>, std::greater<Expiry>>;

  void clean_up(std::chrono::system_clock::time_point cutoff) REQUIRES(transactions_mu_);
  // The number of `client_addr`, or none when no entry refers to it.
  std::optional<uint32_t> find_address(const std::string& client_addr) const
      REQUIRES(transactions_mu_);
  void erase(std::unordered_map<Key, Ticks>::iterator it) REQUIRES(transactions_mu_);

  const std::chrono::system_clock::duration retention_;
  const Clock clock_;

  // Lock order: transactions_mu_ before housekeeping_mu_; mark_processed takes
  // transactions_mu_ alone. Neither is held across any wait.
  mutable orvolan::Mutex transactions_mu_ ACQUIRED_BEFORE(housekeeping_mu_);
  std::unordered_map<Key, Ticks> transactions_ GUARDED_BY(transactions_mu_);
  ExpiryQueue expiry_ GUARDED_BY(transactions_mu_);
  Addresses addresses_ GUARDED_BY(transactions_mu_);
  std::vector<Addresses::value_type*> by_id_ GUARDED_BY(transactions_mu_);  // null: free
  std::vector<uint32_t> free_ids_ GUARDED_BY(transactions_mu_);
  orvolan::Mutex housekeeping_mu_;
  std::chrono::system_clock::time_point housekeeping_ GUARDED_BY(housekeeping_mu_);  // last clean-up
};

}  // namespace quillport
