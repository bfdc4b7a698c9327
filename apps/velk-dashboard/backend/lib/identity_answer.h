// An identity document's log judged (signers_from_log), with what tells,
// for an entry not yet in that log, that it would change nothing of the
// answer once logged: a removed device's flood of entries then costs each
// its own write, not a replay of the whole log.
//
// The answer is found by replays of the log (the signer rule settles its
// removals replay by replay). An entry none of whose signers is listed where
// it would stand in any of them, that is no removal and lists no signer,
// counts in none of them once logged and changes none of them, nor which
// removals are tried: the same replays then give the same answer, with that
// entry passed over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "identity_log_entry.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/hash.h"
#include "velk/document/log_rule.h"
#include "velk/document/persistence.h"

namespace velk::dashboard::identity_rule {

// Where an entry other than the genesis stands in merge order (the genesis
// stands before all, at the zero key).
struct MergeKey {
  std::uint64_t time = 0;
  document::Hash hash;
  auto operator<=>(const MergeKey&) const = default;
};

// One replay the answer was found with: when each signer was listed.
struct ReplayRecord {
  struct Change {
    MergeKey at;
    bool listed = false;
  };
  std::map<Bytes, std::vector<Change>> listing;
};

struct Answer {
  SignersFromLog history;
  std::vector<ReplayRecord> replays;
  // The entries passed over that find none of their signers listed where
  // they stand in any replay, are no removal and list no signer (inert_in):
  // an entry placed before them that lists and removes none leaves them so.
  std::set<document::Hash> unlisted;
};

// The answer for a log walked (one walk reads what each entry tells the
// rule, and each replay walks it again); none when a walk did not reach
// the end of the log or the log was not the same at each walk.
std::optional<Answer> answer_log(const document::LogWalk& log, const document::EntryAllowed& allowed);
// The same for a log held whole.
Answer answer_log(const std::vector<document::LogEntry>& merge_ordered, const document::EntryAllowed& allowed);

// Whether `entry`, not in the log `answer` was found for, would find none of
// its signers listed in any of its replays, is no removal and lists no
// signer (see above). It is read as the log's own are: naming for removal
// only ids no entry of the log lists, it removes nobody.
bool inert_in(const Answer& answer, const document::LogEntry& entry);
// The same for an entry read (read_entry).
bool inert_in(const std::vector<ReplayRecord>& replays, const ReadEntry& entry);

// Whether `entry`, not in the log `answer` was found for and sorting after
// every entry of it but ones it leaves passed over (see below), would count there once logged and change nothing else
// of the answer, the store's checks taking it where it stands (the
// caller's part): it is the identity's own, signed by a signer the log
// lists at its end, no removal (read as inert_in reads it), and it touches neither the signer list nor
// the write rules, parent or type. Every trial of a removal reads what lies
// before that removal and the listing just after it, so an entry after them
// all that leaves the list as it is changes no trial and no entry before it.
// Nor does it change an entry after it that finds no signer listed where it
// stands and is no removal (a removed device's, however far ahead it is
// dated): the listing there is as it was, so that entry still counts in no
// replay.
bool counts_as_last(const Answer& answer, const document::LogEntry& entry);

}  // namespace velk::dashboard::identity_rule
