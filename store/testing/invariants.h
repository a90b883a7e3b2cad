// A checker of the store's bookkeeping against its content, for tests: run it
// on an open store's Core and Tree (under the main lock, or with nothing else
// running) after a workload, and expect an empty list.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "store/objects.h"
#include "store/store.h"
#include "store/tree.h"

namespace orvostore {

// Checks, over every live object (the database's "objects" table with the
// overlay on top):
//  - refs equal the entries of live nodes that name the object, plus one when
//    it is the head;
//  - no head, node entry or dirty tree entry names a freed or missing object,
//    and node levels hold the right kinds (blocks in leaves, nodes above);
//  - an object at refs 0 is a data block still waiting in Core::orphans;
//  - every object's hash key maps back to it and its id is below next_id;
//  - every hash key names a live object of that kind and hash;
//  - the live bytes of each segment equal the sum of len + 52 over the live
//    objects whose records lie in it;
//  - every record reads back and passes the content-hash check;
//  - the tree's root is the head.
// Each broken invariant is one line of the answer; an error is a failure to
// read what the check needs.
Result<std::vector<std::string>> check_invariants(Core& core, const Tree& tree);

// Runs the checker over the open store under its main lock; the broken
// invariants (or the failure to check) joined into one text.
std::expected<void, std::string> check_invariants(const Store& store);

}  // namespace orvostore
