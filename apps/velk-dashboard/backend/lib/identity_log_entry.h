// One entry of an identity document's log, read once for every replay the
// signer rule makes of it: who signed it, what it asks of the signer list,
// and what a removal among its notes keeps; not its body, which a replay
// reads again where it applies it, so that a long log's bodies are never
// all held at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "velk/dashboard/core_call.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/document.h"
#include "velk/document/editing/update.h"
#include "velk/document/hash.h"
#include "velk/document/persistence.h"

namespace velk::dashboard::identity_rule {

struct ReadEntry {
  document::Hash hash;
  std::int64_t time = 0;  // the log's, by which it sorts
  // Its envelope reads and holds an update that reads.
  bool has_update = false;
  // Where that update starts in the envelope's bytes, read in a log
  // (ReadLog): a replay reads it there (read_update), not past the notes.
  std::size_t update_at = 0;
  std::int64_t signed_time = 0;  // its envelope's (signed_time)
  // The identity's own signers whose signatures the entry carries: every
  // copy's that was checked, so a copy taken first decides nothing.
  std::set<Bytes> signers;
  bool by_identity = false;  // its writer (`uid`) is the identity itself
  // Why it can never count wherever it stands, read from its content
  // alone; none when it may. A signer's listing holds its key and its id,
  // the key's SHA-256: an entry (the genesis included) that writes any other
  // into the signer list, or writes inside a listing, is malformed.
  std::optional<std::string> never_counts;
  // A removal: the signers it removes (read in a log: those an entry before
  // it lists), and the entries of theirs it names to keep (none when it
  // names none): read alone, their hashes; read in a log (ReadLog), the
  // places in it (ascending) of those before it, the hashes dropped. A keep
  // list may name any number of entries, of which only those are ever asked.
  std::optional<std::set<Bytes>> removes;
  std::set<document::Hash> keeps;
  std::vector<std::size_t> kept;
  // It names a signer to take off, a removal or not (a device taking
  // itself off makes a plain change).
  bool takes_off = false;
  // The listings it writes into the signer list: each id with its key.
  std::map<Bytes, Bytes> lists;
  // Its update writes the signer list, or inside it.
  bool touches_signers = false;
  // It changes the write rules, the parent or the type: no removal of its
  // signer keeps it, else a device about to be removed could make one to
  // stand against its removal.
  bool changes_control = false;
  // It sets, unsets or pulls from the signer list: it may take a signer
  // off without naming it (where a listed signer's listing is not among
  // those it writes).
  bool writes_over_signers = false;
  // Logged without signatures: made by a store that signs nothing. It
  // stands as its write rules take it.
  bool unsigned_entry = false;
};

// One entry of the identity `identity` (its uid, its genesis's hash).
// `listed_before`, when the log before it is known: the ids an entry before
// it lists (the genesis included), of which alone a removal removes any;
// else a removal holds every id it names.
ReadEntry read_entry(const document::LogEntry& entry, const Bytes& identity,
                     const std::set<Bytes>* listed_before = nullptr);

// Where the update of an entry's envelope starts in its bytes (its first
// field so named, as Document::get finds it); none when it has none.
std::optional<std::size_t> update_place(const document::LogEntry& entry);

// The update of an entry other than the genesis, read where it starts in
// its envelope's bytes (`at`, update_place) without reading the rest of
// them (a removal's keep list may name any number of entries); none when it
// does not read. For an entry whose envelope reads (has_update), the update
// the envelope holds.
std::optional<document::Update> read_update(const document::LogEntry& entry, std::size_t at);

// Whether an envelope's update names the signer list, or a path inside it:
// the entries a signer proof carries.
bool edits_signers(const document::Document& envelope);

// The signers a state lists, by id, with each one's key: its listings whose
// id is their key's hash.
std::map<Bytes, Bytes> listed_signers(const document::Document& state);

// The place of `signer` in a state's list (its first element with that id).
std::size_t place_in_list(const document::Document& state, const Bytes& signer);

// The identity's signers among an entry's signatures.
std::set<Bytes> identity_signers_of(const document::LogEntry& entry);

// Whether an update touches any of `fields` (or a path below one). A
// restore applies its other operators too, so its flag is no exception.
bool touches_fields(const document::Update& update, std::initializer_list<std::string_view> fields);

// The signed time of an envelope as the claim rule compares it; 0 when it
// has none it could compare.
std::int64_t signed_time(const document::Document& envelope);

}  // namespace velk::dashboard::identity_rule
