/*
 * Builds an error chain from a store error; only i/o and database errors with a non-empty detail
 * get a cause.
 */
#include "edge/error_chain.h"

#include "store/types.h"

namespace orvod {

ErrorChain ErrorChain::from_store(const orvostore::Error& e) {
  std::vector<std::string> causes;
  using K = orvostore::Error::Kind;
  if ((e.is(K::Io) || e.is(K::Db)) && !e.detail().empty()) causes.push_back(e.detail());
  return ErrorChain(e.message(), std::move(causes));
}

}  // namespace orvod
