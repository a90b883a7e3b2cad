// The write path: one run of Store::write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "store/types.h"

namespace orvostore {

class Shared;

// Writes one run (see runs.h) under one hold of the main lock with its own
// commit, and waits until its records and every record before them are in
// the segment. `added`: the objects the run put into the overlay, which the
// writer's pacing is measured by.
Result<void> write_run(Shared& shared, uint64_t offset, std::span<const uint8_t> data, size_t& added);

}  // namespace orvostore
