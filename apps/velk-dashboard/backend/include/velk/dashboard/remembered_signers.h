// What an identity document's log says of its signers (signers_from_log),
// remembered per log: every signature check of the identity's entries, the
// store's replay of each entry it takes and the signer push read it, and
// replaying the whole log for each made taking N entries cost N whole
// replays. An answer is found again only for a log equal in every part the
// answer reads (each entry's hash, bytes and signers, in the same order), so
// a log that gained, lost or reordered an entry is replayed afresh: an
// answer from before a removal never serves the log that holds it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "velk/dashboard/signers_from_log.h"
#include "velk/document/persistence.h"

namespace velk::dashboard {

// signers_from_log(merge_ordered, allowed), replayed only when no equal log
// was seen lately (the last two logs of each of the last 64 identities are
// kept). The answer is remembered whatever store's checks made it: for an
// identity document they read nothing but the entry and the state before it.
std::shared_ptr<const SignersFromLog> remembered_signers_from_log(const std::vector<document::LogEntry>& merge_ordered,
                                                                  const document::EntryAllowed& allowed);

// The log of the document `root` in merge order; none when it cannot be
// read or is empty.
std::optional<std::vector<document::LogEntry>> merge_ordered_log(document::PersistenceBackend& db,
                                                                 const document::Hash& root);

}  // namespace velk::dashboard
