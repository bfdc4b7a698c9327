// The card type the merge benchmarks use: a temporal array "items" keyed by
// "id", rendered into card_items.
#pragma once

#include "velk/document/store.h"

namespace velk::document::bench {

inline void register_card(DocumentStore& store) {
  TypeInfo info;
  info.temporal.push_back(TemporalField{"items", "card_items", "id"});
  (void)store.register_type("card", info);
}

}  // namespace velk::document::bench
