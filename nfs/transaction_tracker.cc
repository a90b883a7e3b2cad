#include "nfs/transaction_tracker.h"

#include <functional>

namespace quillport {

size_t TransactionTracker::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string>{}(k.client_addr) ^ (std::hash<uint32_t>{}(k.xid) * 0x9E3779B97F4A7C15ull);
}

TransactionTracker::TransactionTracker(std::chrono::system_clock::duration retention, Clock clock)
    : retention_(retention), clock_(std::move(clock)), housekeeping_(clock_()) {}

std::shared_ptr<TransactionTracker> TransactionTracker::make(
    std::chrono::system_clock::duration retention) {
  return std::make_shared<TransactionTracker>(retention);
}

bool TransactionTracker::is_retransmission(uint32_t xid, const std::string& client_addr) {
  orvolan::MutexLock transactions_lock(transactions_mu_);
  {
    orvolan::MutexLock housekeeping_lock(housekeeping_mu_);
    const auto now = clock_();
    // A clock that moved backwards also triggers a clean-up.
    if (now < housekeeping_ || now - housekeeping_ >= std::chrono::seconds(1)) {
      // When now - retention is not representable nothing is old enough.
      if (now > std::chrono::system_clock::time_point::min() + retention_) {
        const auto cutoff = now - retention_;
        std::erase_if(transactions_, [cutoff](const auto& kv) {
          return kv.second.kind == TransactionState::Kind::Processed &&
                 kv.second.processed_at < cutoff;
        });
      }
      housekeeping_ = now;
    }
  }
  auto [it, inserted] =
      transactions_.try_emplace(Key{xid, client_addr}, TransactionState::InProgress());
  (void)it;
  return !inserted;
}

void TransactionTracker::mark_processed(uint32_t xid, const std::string& client_addr) {
  const auto now = clock_();
  orvolan::MutexLock lock(transactions_mu_);
  auto it = transactions_.find(Key{xid, client_addr});
  if (it != transactions_.end()) it->second = TransactionState::Processed(now);
}

size_t TransactionTracker::size() const {
  orvolan::MutexLock lock(transactions_mu_);
  return transactions_.size();
}

}  // namespace quillport
