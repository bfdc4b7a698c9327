// Trees (document roots) that stopped syncing from a peer because an entry
// was signed by a signer the local store has no public key for. A tree is
// named by (luid, root, peer); it stays stopped until a later pull of its
// root ends without such an entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/document/hash.h"
#include "velk/base/guarded.h"
#include "velk/sdk/sync/log_labels.h"

namespace velk::sdk::sync {

struct SyncStopReport {
  // UnknownSigner: an entry's signer has no key here; the tree waits for it.
  // OverBound: the identity's entries hold all the store lets one contact
  // hold; its new entries are refused (and passed).
  enum class Why { UnknownSigner, OverBound };
  std::vector<std::uint8_t> luid;  // local identity of the session that met the stop
  std::string peer;                // the session key (peer route text)
  std::vector<std::uint8_t> uid;   // identity whose signer is unknown here, or that is over its bound
  std::optional<std::vector<std::uint8_t>> signer_id;  // "signerId"
  document::Hash root;             // the tree; for a discover-phase stop the entry's hash
  Why why = Why::UnknownSigner;
  // The stops of this kind a pull run met, this the first: a peer can stop
  // any number of trees, and is reported once per run (1 in the list of
  // stopped trees).
  std::size_t count = 1;

  bool operator==(const SyncStopReport&) const = default;
};

// "[sync] tree {root} stopped at {peer}: no pubkey for signer {signer} of
// identity {uid} — sync resumes when that identity's updated cert reaches
// us" (no newline).
std::string tree_stopped_line(const SyncStopReport& report, const ContactName& contact_name);

// Writes tree_stopped_line and a newline to standard error, whatever the
// sync log switch says; for a report of more than one stop, then
// "[sync] {n} more trees stopped at {peer} in this run".
void print_tree_stopped(const SyncStopReport& report, const ContactName& contact_name);

// Stopped trees listed at most: a peer can make up any number of trees, and
// the list is handed on whole. A tree past the bound is still reported on
// its own (the stop line and "sync.error"), only not listed.
inline constexpr std::size_t kMaxStoppedTrees = 100;

// The trees stopped now: at most one record per tree, in the order trees
// first stopped, at most kMaxStoppedTrees. Safe to call from several puller
// tasks at once.
class StoppedTrees {
 public:
  // Records the outcome of one pull of `root` from `peer` for `luid`: a
  // report stops (or re-describes) the tree, nothing clears it. Gives a copy
  // of the whole list when it changed, to be handed on outside any lock;
  // nothing when it did not.
  std::optional<std::vector<SyncStopReport>> update(const std::vector<std::uint8_t>& luid,
                                                    const document::Hash& root,
                                                    std::string_view peer,
                                                    std::optional<SyncStopReport> report);
  // The whole list when it changed since the last call, else nothing: a run
  // that stops many trees hands the list on once, not once per tree.
  std::optional<std::vector<SyncStopReport>> take_changed();

  std::vector<SyncStopReport> list();

 private:
  struct Table {
    std::vector<SyncStopReport> reports;
    bool changed = false;  // since the last take_changed
  };
  Guarded<Table> stopped_;
};

}  // namespace velk::sdk::sync
