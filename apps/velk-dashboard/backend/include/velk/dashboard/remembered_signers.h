// What an identity document's log, as ds.db holds it, says of its signers
// (signers_from_log), remembered per version of the log so that checking
// many signatures does not replay the log each time; a version stands for
// one content of the log, so an answer never outlives the log it was read
// from.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "velk/dashboard/signers_from_log.h"
#include "velk/document/persistence.h"
#include "velk/document/store.h"

namespace velk::dashboard {

// The signers of the identity document `root` as `store` holds it; none when
// it holds no log of it or could not read it.
std::optional<std::map<Bytes, SignerFate>> stored_signers(const document::DocumentStore& store,
                                                          const document::Hash& root);

// Every signer that log lists, counted or not, with its key (see
// SignersFromLog::named); none when it holds no log of it or could not read
// it.
std::optional<std::map<Bytes, Bytes>> stored_named_signers(const document::DocumentStore& store,
                                                           const document::Hash& root);

// The entries of that log that do not count; none when it holds no log of
// it or could not read it.
std::optional<std::set<document::Hash>> stored_passed_over(const document::DocumentStore& store,
                                                           const document::Hash& root);

// The log of the document `root` in merge order; none when it cannot be
// read or is empty.
std::optional<std::vector<document::LogEntry>> merge_ordered_log(document::PersistenceBackend& db,
                                                                 const document::Hash& root);

}  // namespace velk::dashboard
