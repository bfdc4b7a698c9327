// What an identity document's log says of its signers, read from the log
// itself so that every device that holds the same entries reads the same,
// in whatever order they arrived and whichever copy of an entry came first.
//
// The log is replayed in merge order. An entry of the identity counts when
// one of its signatures is by a signer the document lists just before it
// and no removal passes that signature over; another identity's entry
// never touches the signer list, write rules, parent or type. Every entry
// must pass the store's checks where it stands and leave a signer listed.
//
// A removal names the signers it removes ("removes") and the entries of
// theirs it keeps ("keep"); it passes over every other entry of theirs that
// sorts before it, whatever time that entry claims, and what they sign
// after it has no standing, as they are no longer listed. A removal counts
// only by a signer it does not remove, and only when the removed signers
// are no longer listed after it. Removals are settled by their signers, the
// longest listed first (by the first listing in the history as the removals
// settled so far leave it): each counts when it would together with those
// settled before it and its own passing over, and one that counts stands
// against every removal settled after it. So of two signers removing each
// other, the one listed longer stays, whatever times either writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "velk/dashboard/core_call.h"
#include "velk/document/log_rule.h"
#include "velk/document/persistence.h"

namespace velk::dashboard {

// The envelope notes of an edit that removes signers of the identity: the
// signer ids it removes, and the hashes of their entries that stay.
inline constexpr const char* kRemovedSigners = "removes";
inline constexpr const char* kKeptEntries = "keep";

struct SignerFate {
  bool current = false;
  Bytes pubkey;
  // Removed: the signed time of the entry that removed it last; 0 when that
  // entry carries no usable time (then nothing it signed counts as earlier).
  std::int64_t removed_at = 0;
};

struct SignersFromLog {
  std::set<document::Hash> passed_over;  // entries that do not count
  std::map<Bytes, SignerFate> signers;   // by signer id
  // Every signer some entry of the log lists, counted or passed over, with
  // its key: a passed-over listing was held by some device's copy (one that
  // took it before it heard of a removal), so its core may hold it too; and
  // an entry signed with that key is checked whether or not the listing
  // counts here yet.
  std::map<Bytes, Bytes> named;
};

// `merge_ordered`: one identity's log in merge order (genesis first).
// `allowed`: the store's checks (document::entry_allowed); an entry they
// refuse where it stands does not count.
SignersFromLog signers_from_log(const std::vector<document::LogEntry>& merge_ordered,
                                const document::EntryAllowed& allowed);

// The rule the store applies to the "identity" type.
std::shared_ptr<const document::LogRule> identity_log_rule();

}  // namespace velk::dashboard
