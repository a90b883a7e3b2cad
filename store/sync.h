// Flushes: a write barrier or a full sync of every commit so far.
#pragma once

#include "store/types.h"

namespace orvostore {

class Shared;

// Commits what is pending and syncs it (durable: full sync; otherwise a
// write barrier), unless a sync since has covered it already. Flushes run
// one after another.
Result<void> flush_all(Shared& shared, bool durable);

}  // namespace orvostore
