// Ending links of the pool by what they are, for the operations that take
// away what a link stood on (an identity, a signer).
#pragma once

#include "velk/core/core.h"
#include "velk/core/duplicate_rule.h"
#include "velk/core/services.h"

namespace velk_ops {

// Closes every link of the pool that `ends` picks. A link already closing has
// given its disconnect signal and is left alone.
template <typename Pick>
void close_links_where(velk_core* core, Pick ends) {
  velk_connection_pool* pool = core->services.pool.get();
  if (pool == nullptr) return;
  for (int i = 0; i < pool->size(); ++i) {
    velk_connection* conn = pool->at(i);
    if (conn == nullptr) continue;
    velk_connection_facts facts = pool->facts(conn);
    if (!facts.closing && ends(facts)) pool->close(conn);
  }
}

}  // namespace velk_ops
