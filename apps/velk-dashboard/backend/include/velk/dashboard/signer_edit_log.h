// The entries of one identity's log that its signer proof is built from:
// those without a prev (the genesis) and those whose update names the
// signer list. The log is read once, then only as it grows (by receipt
// time), and only the hashes are kept; the entries themselves are read when
// a proof is built, all but those the log passes over. An identity whose log
// holds hundreds of large entries that list no signer (a removed device's,
// relayed by a contact) then costs a proof what its signer edits weigh.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "velk/document/hash.h"
#include "velk/document/persistence.h"

namespace velk::dashboard {

class SignerEditLog {
 public:
  // Reads the entries of `root` received since the last call. `paged`:
  // receipt times are unique, so the log is read a page at a time. False
  // when a read failed; what was read before stays.
  bool catch_up(document::PersistenceBackend& db, const document::Hash& root, bool paged);

  // The entries kept, read again as stored now (with the signatures they
  // hold now), in merge order, leaving out those in `passed_over` that
  // have a prev. None when one could not be read or is gone (the log was
  // purged since): the caller reads the log again from its start.
  std::optional<std::vector<document::LogEntry>> entries(document::PersistenceBackend& db,
                                                         const std::set<document::Hash>& passed_over) const;

 private:
  static constexpr std::size_t kPage = 32;
  std::int64_t received_ = std::numeric_limits<std::int64_t>::min();  // read through this receipt time
  std::set<document::Hash> genesis_;  // entries without a prev
  std::set<document::Hash> edits_;    // entries whose update names the signer list
};

}  // namespace velk::dashboard
