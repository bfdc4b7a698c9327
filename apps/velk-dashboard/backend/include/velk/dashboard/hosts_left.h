// The hosts that left an identity with a removed signer. A device's host
// entry names the device's signer (`signerId`, which the device's own
// mirror writes), and the edit that removes a signer takes its hosts out
// too. Read from the identity document's log, so that neither a core that
// still lists such a host nor a device that mirrors it from there brings
// it back, after a restart as much as before.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velk/dashboard/rendered_rows.h"
#include "velk/document/hash.h"
#include "velk/document/persistence.h"

namespace velk::dashboard {

// Host ids (hex) whose last word in the log, entries in `passed_over` left
// out, is a tie to a signer in `removed_signers` or an edit that took them
// out along with a signer (a host that was never tied to its signer).
std::set<std::string> hosts_left_in_log(const std::vector<document::LogEntry>& merge_ordered,
                                        const std::set<document::Hash>& passed_over,
                                        const std::set<std::string>& removed_signers);

// The same for the identity `uid` whose log `store` holds, removed the
// signers that log names and leaves not current; none without it. Nothing
// when the log could not be read: which hosts left is not known then, and
// a caller that took that for none would bring a removed device's host
// back.
std::optional<std::set<std::string>> read_hosts_left(const Bytes& uid, const document::DocumentStore* store);

}  // namespace velk::dashboard
