// The writes of one file that the server answered UNSTABLE and has not yet
// been seen to commit.
//
// The server keeps such data only in memory; its write verifier changes
// when it restarts, and a COMMIT answered with a different verifier than a
// write's means that the write may be lost. So every byte range is kept,
// with the newest data written to it, until a COMMIT answered with that
// range's verifier covers it; ranges with an older verifier are sent again.
// Ranges never overlap: a newer write replaces what it covers, so data can
// be resent in any order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace mount_nfs {

using Verifier = std::array<uint8_t, 8>;

class WriteLog {
 public:
  // A range and its data, as resent after a restart.
  struct Range {
    uint64_t offset;
    std::vector<uint8_t> data;
  };

  // Records `data` at `offset` before its WRITE goes out (so that a resend
  // never sends data older than a write in flight); returns its ticket.
  uint64_t begin(uint64_t offset, std::span<const uint8_t> data);
  // The WRITE of `ticket` was answered: UNSTABLE with `verf`, or, with
  // nullopt, stable (nothing to keep).
  void answered(uint64_t ticket, std::optional<Verifier> verf);
  // The WRITE of `ticket` failed: what of it is still here is dropped.
  void failed(uint64_t ticket);

  // A mark for the writes answered so far, taken before a COMMIT is sent.
  uint64_t mark() const;
  // A COMMIT sent after `mark` was taken was answered with `verf`: every
  // range answered up to the mark with that verifier is durable and
  // forgotten. Answers whether ranges answered up to the mark with another
  // verifier remain (they need sending again).
  bool committed(uint64_t mark, const Verifier& verf);
  // Copies of every answered range whose verifier differs from `verf`.
  std::vector<Range> stale(const Verifier& verf) const;

  // Puts the newest data of every kept range over `buf`, which holds what
  // the server returned for `offset`.
  void overlay(uint64_t offset, std::span<uint8_t> buf) const;
  // Whether any kept range meets [offset, offset + length): whether
  // overlay() would change a buffer of that range.
  bool holds_any(uint64_t offset, uint64_t length) const;

  bool has_answered() const;
  uint64_t bytes() const;  // kept, answered or not

 private:
  struct Extent {
    uint64_t length;
    std::shared_ptr<const std::vector<uint8_t>> buf;
    size_t buf_offset;
    uint64_t ticket;
    uint64_t answer = 0;  // order of the answer; 0 while in flight
    Verifier verf{};
  };
  void cut(uint64_t from, uint64_t to);  // mu_ held
  // Visits the extents of `ticket` (mu_ held); `f` answers whether to erase.
  template <typename F>
  void for_ticket(uint64_t ticket, F f);
  static void shrink(Extent& e);

  mutable std::mutex mu_;
  std::map<uint64_t, Extent> extents_;  // guarded by mu_; key: offset
  uint64_t next_ticket_ = 1;            // guarded by mu_
  // Writes in flight: ticket -> (offset, length) of the range they wrote.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> in_flight_;  // guarded by mu_
  uint64_t answers_ = 0;                // guarded by mu_
  uint64_t bytes_ = 0;                  // guarded by mu_
};

}  // namespace mount_nfs
