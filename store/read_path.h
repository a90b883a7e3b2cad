// The read path: one run of Store::read.
#pragma once

#include <cstdint>
#include <span>

#include "store/types.h"

namespace orvostore {

class Shared;

// Reads one run (see runs.h): its lookups under the shared main lock, its
// records with no lock held.
Result<void> read_run(Shared& shared, uint64_t offset, std::span<uint8_t> out);

}  // namespace orvostore
