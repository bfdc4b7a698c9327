// The store's checks of an entry of a root whose genesis's type has a log
// rule, as the rule asks them of each entry where its log places it.
#pragma once

#include "velk/document/log_rule.h"
#include "velk/document/store.h"

namespace velk::document {

// The write rules (for the actor the entry's envelope names) and the type's
// schema, judged on the change from `before` to `after`, as an entry is
// judged when it arrives. `store` must outlive the function.
EntryAllowed entry_allowed(const DocumentStore& store);

}  // namespace velk::document
