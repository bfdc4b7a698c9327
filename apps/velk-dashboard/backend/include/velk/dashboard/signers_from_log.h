// What an identity document's log says of its signers, read from the log
// itself so that every device that holds the same entries reads the same,
// in whatever order they arrived and whatever its rendered rows say.
//
// Once a signer is removed, its entries of the identity document count only
// when the removal kept them (the removing edit lists them under "keep") and
// sort before the removal: a removed device still holds its key and could
// date new entries back, or have dated one forward before it was removed,
// to change who may sign. A signer added back writes again from there on.
// Of a removed signer's other entries, one counts only when all it does is
// remove the signer(s) that removed it (two signers removing each other) or
// itself (a signer leaving).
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

// The envelope entry of an edit that removes signers: the hashes of the
// removed signers' identity entries that stay.
inline constexpr const char* kKeptEntries = "keep";

struct SignerFate {
  bool current = false;
  Bytes pubkey;  // as the document listed it last
  // Removed: the signed time of the entry that removed it last; 0 when that
  // entry carries no usable time (then nothing it signed counts as earlier).
  std::int64_t removed_at = 0;
};

struct SignersFromLog {
  std::set<document::Hash> passed_over;  // entries that do not count
  std::map<Bytes, SignerFate> signers;   // by signer id
};

// `merge_ordered`: one identity's log in merge order (genesis first).
// `allowed`: the store's checks (document::entry_allowed); an entry they
// refuse where it stands does not count.
SignersFromLog signers_from_log(const std::vector<document::LogEntry>& merge_ordered,
                                const document::EntryAllowed& allowed);

// Every signer id some entry of the log lists, counted or passed over: a
// signer a passed-over entry added was held by some device's copy (one that
// took the entry before it heard of a removal), so its core may hold it too.
// So are the signers of entries the store's checks refuse where they stand.
std::set<Bytes> signers_named_in_log(const std::vector<document::LogEntry>& merge_ordered,
                                     const document::EntryAllowed& allowed);

// The rule the store applies to the "identity" type.
std::shared_ptr<const document::LogRule> identity_log_rule();

}  // namespace velk::dashboard
