/*
 * Filters duplicate RPC calls by keying each call on its xid plus a small number standing for the
 * client address, and keeps the replies of ended calls for a retention period within a byte
 * budget. is_retransmission registers a call as in progress or reports what is known of it,
 * running clean_up now and then. mark_processed then either keeps the reply, entering it into
 * by_age_ and used_, or erases the entry. erase and forget_reply keep by_age_, used_, the address
 * counts, by_id_ and free_ids_ in step, all under transactions_mu_.
 */
#include "nfs/transaction_tracker.h"

#include <functional>

namespace quillport {

namespace {
// The address number goes in the high half and the xid in the low: number 3 with xid 7 gives
// 0x0000000300000007.
uint64_t key_of(uint32_t xid, uint32_t address) { return (uint64_t{address} << 32) | xid; }
uint32_t address_of(uint64_t key) { return static_cast<uint32_t>(key >> 32); }
}  // namespace

// housekeeping_ starts at construction time, so the first clean-up comes at least a second later.
TransactionTracker::TransactionTracker(std::chrono::system_clock::duration retention, Clock clock,
                                       size_t budget)
    : retention_(retention), clock_(std::move(clock)), budget_(budget), housekeeping_(clock_()) {}

std::shared_ptr<TransactionTracker> TransactionTracker::make(
    std::chrono::system_clock::duration retention) {
  return std::make_shared<TransactionTracker>(retention);
}

Retransmission TransactionTracker::is_retransmission(uint32_t xid, const std::string& client_addr,
                                                     uint64_t request) {
  // transactions_mu_ is held for the whole lookup so that check and insert are one step;
  // housekeeping_mu_ is taken inside it, in the declared lock order.
  orvolan::MutexLock transactions_lock(transactions_mu_);
  {
    orvolan::MutexLock housekeeping_lock(housekeeping_mu_);
    const auto now = clock_();
    // A clock that moved backwards also triggers a clean-up.
    if (now < housekeeping_ || now - housekeeping_ >= std::chrono::seconds(1)) {
      // When now - retention is not representable nothing is old enough.
      if (now > std::chrono::system_clock::time_point::min() + retention_) {
        clean_up(now - retention_);
      }
      housekeeping_ = now;
    }
  }
  auto [addr, added] = addresses_.try_emplace(client_addr, Address{0, 0});
  if (added) {
    if (free_ids_.empty()) {
      addr->second.id = static_cast<uint32_t>(by_id_.size());
      // by_id_ holds a pointer to the map node, which stays valid across rehashing while the
      // address remains in the map.
      by_id_.push_back(&*addr);
    } else {
      addr->second.id = free_ids_.back();
      free_ids_.pop_back();
      by_id_[addr->second.id] = &*addr;
    }
  }
  // A new entry starts in progress (at is kInProgress) and is counted in neither by_age_ nor
  // used_.
  auto [it, inserted] = transactions_.try_emplace(key_of(xid, addr->second.id));
  if (inserted) {
    ++addr->second.entries;
    it->second.request = request;
    return {};
  }
  Entry& entry = it->second;
  if (entry.at == kInProgress) return {Retransmission::Kind::InProgress, {}};
  if (entry.request == request) return {Retransmission::Kind::Answered, entry.reply};
  // The same xid for another call: the old reply answers nothing any more.
  forget_reply(it);
  entry.at = kInProgress;
  entry.request = request;
  return {};
}

std::optional<uint32_t> TransactionTracker::find_address(const std::string& client_addr) const {
  auto it = addresses_.find(client_addr);
  if (it == addresses_.end()) return std::nullopt;
  return it->second.id;
}

void TransactionTracker::forget_reply(Entries::iterator it) {
  Entry& entry = it->second;
  // An entry in progress has no reply counted, so there is nothing to undo.
  if (entry.at == kInProgress) return;
  by_age_.erase({entry.at, it->first});
  used_ -= entry.reply.size() + kEntryCost;
  entry.reply = {};
}

void TransactionTracker::erase(Entries::iterator it) {
  forget_reply(it);
  // The id is read before the erase, because the iterator is invalid afterwards.
  const uint32_t id = address_of(it->first);
  transactions_.erase(it);
  Addresses::value_type* addr = by_id_[id];
  if (--addr->second.entries == 0) {
    addresses_.erase(addr->first);
    by_id_[id] = nullptr;
    free_ids_.push_back(id);
  }
}

void TransactionTracker::clean_up(std::chrono::system_clock::time_point cutoff) {
  const Ticks before = cutoff.time_since_epoch().count();
  // Only strictly older replies go: with 60 s retention, a reply that ended exactly 60 s ago
  // stays.
  while (!by_age_.empty() && by_age_.begin()->first < before) {
    erase(transactions_.find(by_age_.begin()->second));
  }
}

void TransactionTracker::mark_processed(uint32_t xid, const std::string& client_addr,
                                        std::optional<std::span<const uint8_t>> reply) {
  const Ticks now = clock_().time_since_epoch().count();
  orvolan::MutexLock lock(transactions_mu_);
  const std::optional<uint32_t> address = find_address(client_addr);
  if (!address) return;
  auto it = transactions_.find(key_of(xid, *address));
  if (it == transactions_.end()) return;
  if (!reply || reply->size() + kEntryCost > budget_) {
    erase(it);
    return;
  }
  // A second mark for the same call replaces its earlier reply instead of counting it twice.
  forget_reply(it);
  Entry& entry = it->second;
  // The earliest time is the one sentinel; a clock that far back counts as
  // a moment later.
  entry.at = now == kInProgress ? now + 1 : now;
  entry.reply.assign(reply->begin(), reply->end());
  by_age_.emplace(entry.at, it->first);
  // The loop below evicts the oldest until the total fits: 100-byte replies cost 260 each, so a
  // 65536 budget keeps 252 of them.
  used_ += entry.reply.size() + kEntryCost;
  while (used_ > budget_) erase(transactions_.find(by_age_.begin()->second));
}

size_t TransactionTracker::size() const {
  orvolan::MutexLock lock(transactions_mu_);
  return transactions_.size();
}

size_t TransactionTracker::budget_used() const {
  orvolan::MutexLock lock(transactions_mu_);
  return used_;
}

}  // namespace quillport
