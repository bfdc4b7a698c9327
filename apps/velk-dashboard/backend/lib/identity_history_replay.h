// One pass over an identity document's log in merge order, with some
// removals settled: which entries count, and when each signer was listed.
// It walks the log, reading the update of an entry only where it applies
// it, and the rest of its envelope only for a verdict not found yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "identity_log_entry.h"
#include "identity_read_log.h"
#include "velk/document/log_rule.h"

namespace velk::dashboard::identity_rule {

// The removals that count (by index in merge order). Each passes over the
// entries of the signers it removes that sort before it and that it does
// not keep; a removal that counts is never passed over itself.
using Removals = std::set<std::size_t>;

struct ListingChange {
  std::size_t at = 0;  // the entry (index) after which it holds
  bool listed = false;
  std::size_t place = 0;  // listed: its place in the list then
};

struct ReplayedHistory {
  std::vector<bool> counts;  // by index; the genesis counts
  // Each signer ever listed, its changes in order; the first is its first
  // listing (at 0 for the genesis's signers).
  std::map<Bytes, std::vector<ListingChange>> listing;

  // What each probed entry (by index) found where it stands: its signers
  // that stand, whether it counts, and the signers listed just after it
  // when it counts.
  struct Probe {
    std::set<Bytes> standing;
    bool counts = false;
    std::set<Bytes> listed_after;
  };
  std::map<std::size_t, Probe> probes;
};

// Whether `signer`'s signature on the entry at `at` is passed over by
// `removals`: one after it removes the signer and none of those keeps it
// (none keeps a change of the write rules, parent or type); never for an
// entry of `counted`.
bool passed_over_by(const std::vector<ReadEntry>& entries, const Removals& removals, const Removals& counted,
                    const Bytes& signer, std::size_t at);

// What a trial's walk (replay_history with nothing counted) reads of
// `removals` and `against_removals` up to and including the entry at `at`:
// for each entry, whether it is one of `removals`, and for each of its
// signers whether they pass over its signature. The walk goes forward:
// two trials reading alike here find the same at every entry up to `at`.
std::vector<bool> trial_reading_up_to(const std::vector<ReadEntry>& entries, const Removals& removals,
                                      const Removals& against_removals, std::size_t at);

// The store's verdicts on entries where they stand, by entry and by the
// entries that counted before it (which fix the state it is judged on): the
// trial replays of one answer judge the same entries on the same states
// again and again.
using Verdicts = std::map<std::pair<std::size_t, std::uint64_t>, bool>;

// An entry that `counted` holds counts whatever its standing (a removal
// settled already). Any other counts when nothing in its content rules it
// out; when it is the identity's own, one of its signers is listed just
// before it and no removal of `removals` passes that signature over; the
// store's checks (`allowed`) take it where it stands; and a signer is still
// listed after it. `against_removals` pass over only entries that take a
// signer off (by naming it, or by writing over the list without it), and
// none that a removal of `removals` keeps (what one of them keeps holds
// nothing against another); nor, but for one of `removals`, does such an
// entry count by a signer listed only by entries whose every signature
// that counts there they pass over, whatever those entries are. With `probe_by_removals`, a
// probed entry's standing signers are those `removals` alone leave: what
// `against_removals` pass over still counts for nothing, but loses no
// signer so.
// A walk of `log` that fails leaves log.ok() false, and what it gave no log's.
ReplayedHistory replay_history(const ReadLog& log, const Removals& counted,
                               const Removals& removals, const document::EntryAllowed& allowed, Verdicts& verdicts,
                               const Removals& probed = {}, const Removals& against_removals = {},
                               bool probe_by_removals = false);

}  // namespace velk::dashboard::identity_rule
