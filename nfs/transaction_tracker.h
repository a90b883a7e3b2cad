// The duplicate-request filter: a call whose (xid, client address) was seen
// recently is a retransmission and gets no reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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
  // arriving together exactly one is handled. Cleans up at most once a second.
  bool is_retransmission(uint32_t xid, const std::string& client_addr);
  void mark_processed(uint32_t xid, const std::string& client_addr);

  size_t size() const;  // entries held, for tests

 private:
  struct Key {
    uint32_t xid;
    std::string client_addr;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };

  const std::chrono::system_clock::duration retention_;
  const Clock clock_;

  // Lock order: transactions_mu_ before housekeeping_mu_; mark_processed takes
  // transactions_mu_ alone. Neither is held across any wait.
  mutable orvolan::Mutex transactions_mu_ ACQUIRED_BEFORE(housekeeping_mu_);
  std::unordered_map<Key, TransactionState, KeyHash> transactions_ GUARDED_BY(transactions_mu_);
  orvolan::Mutex housekeeping_mu_;
  std::chrono::system_clock::time_point housekeeping_ GUARDED_BY(housekeeping_mu_);  // last clean-up
};

}  // namespace quillport
