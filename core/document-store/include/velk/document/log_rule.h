// A document type's own say over which entries of a root's log count. The
// identity document uses one: once a signer is removed, its entries count
// only when the removal kept them, whatever time they carry. A root follows
// the rule of its genesis's type, whatever type an edit gives it later. The
// store replays such a root in full for every entry, received or local (its
// fast path would take an entry without asking), except one, received or
// local, the rule vouches for as the log's last (RememberedLog::with_last;
// made here, it may sort before entries the rule tells stay passed over),
// and lets the rule add to the envelope of a local edit what a later replay
// needs to know. A received entry on a long log replays beside the store's
// turn (the rule's passed_over_in_pages then called there, without a
// version, on the stored log with the entries added, walked a page at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/document/document.h"
#include "velk/document/editing/update.h"
#include "velk/document/hash.h"
#include "velk/document/persistence.h"

namespace velk::document {

// An entry where the log places it, read: `before` is the state the
// entries before it that count give, `after` the state it gives (none for a
// deletion; for a restore, the state with what is written beside it).
struct PlacedEntry {
  const LogEntry& entry;
  const Document& envelope;
  const Update& update;
  const Document& before;
  const Document* after;
};

// Whether the store's checks (write rules, schema) take an entry where the
// log places it. An entry that passed them when it arrived may fail them
// once an entry before it no longer counts (one that opened the write
// rules, say).
using EntryAllowed = std::function<bool(const PlacedEntry& placed)>;

// A root's log in merge order, the genesis first, read from the store a
// page at a time each time a rule walks it: a rule that keeps only what its
// answer needs of each entry holds that, not the log.
class LogWalk {
 public:
  virtual ~LogWalk() = default;
  // The root whose log it is.
  virtual const Hash& root() const = 0;
  // Calls `each` with every entry in merge order; an entry lives only for
  // its call. False when the log could not be read to its end: an answer
  // found so is not the log's, and is neither used nor to be remembered.
  virtual bool walk(const std::function<void(const LogEntry&)>& each) const = 0;
};

// What a rule found for the log of one root as one version of it stood
// (PersistenceBackend::log_version), kept so that the next entry of that
// root need not have the whole log read and judged again.
class RememberedLog {
 public:
  virtual ~RememberedLog() = default;
  // Whether the entry `hash` was logged as changing nothing (with_inert).
  virtual bool changes_nothing(const Hash& hash) const = 0;
  // When `entry`, not in that log, would not count once logged and would
  // change nothing else: what the rule finds for the log with it. None when
  // that cannot be told from what is kept here.
  virtual std::shared_ptr<const RememberedLog> with_inert(const LogEntry& entry) const = 0;
  // When `placed.entry`, not in that log, sorts after every entry of it
  // but ones stays_passed_over tells of, would count there once logged and
  // would leave every entry before it counting as it does and every one
  // after it passed over: what the rule finds for the log with it. The store
  // asks only with `placed.before` the state the log gives and its checks
  // taking the entry on it; it then renders only what the entry changes, as
  // a replay of the whole log would end. None when that cannot be told from
  // what is kept here (a removal, say): the log is replayed in full.
  virtual std::shared_ptr<const RememberedLog> with_last(const PlacedEntry&) const { return nullptr; }
  // Whether the entry `hash` is known to have been logged as the log's last
  // (with_last), so that it counts; false tells nothing.
  virtual bool counted_as_last(const Hash&) const { return false; }
  // Whether the logged entry `hash` counts for nothing and would still
  // count for nothing, whatever the store's checks find of it, with an entry
  // with_last vouches for placed before it (a removed device's, relayed
  // however far ahead it is dated); false tells nothing.
  virtual bool stays_passed_over(const Hash&) const { return false; }
};

class LogRule {
 public:
  virtual ~LogRule() = default;
  // The entries of one root's log, given in merge order, that do not count:
  // a replay passes over them. Never the genesis. Among them every entry
  // that `allowed` refuses against the state before it, so that what counts
  // never rests on an entry that does not. `version`: the version of the
  // root's log as stored when `merge_ordered` is that log, under which the
  // rule may remember its answer.
  virtual std::set<Hash> passed_over(const std::vector<LogEntry>& merge_ordered, const EntryAllowed& allowed,
                                     std::optional<std::int64_t> version = std::nullopt) const = 0;
  // The same for a log walked rather than held (a merge beside the store's
  // turn judges it so), walked as often as the rule needs: none when a walk
  // did not reach the end of the log or the log was not the same at each
  // walk, the answer then being no log's (nor remembered). By default it
  // is gathered and judged whole, holding the log: a rule whose logs grow
  // long walks them itself.
  virtual std::optional<std::set<Hash>> passed_over_in_pages(const LogWalk& log, const EntryAllowed& allowed,
                                                             std::optional<std::int64_t> version = std::nullopt) const {
    std::vector<LogEntry> held;
    if (!log.walk([&held](const LogEntry& entry) { held.push_back(entry); })) return std::nullopt;
    if (held.empty()) return std::set<Hash>{};
    return passed_over(held, allowed, version);
  }
  // The answer the rule remembers for `root`'s log at `version`; none when
  // it remembers none.
  virtual std::shared_ptr<const RememberedLog> remembered(const Hash&, std::int64_t) const { return nullptr; }
  // Remember `log` as the answer for `root`'s log at `version`.
  virtual void remember(const Hash&, std::int64_t, std::shared_ptr<const RememberedLog>) const {}
  // What the rule needs of `envelope`, an entry of the root taken with
  // `signatures`, judged against the root as it stands (`current`, what its
  // log gives now; empty when it holds none): by what the entry changes
  // there, not by how it is spelled. Anyone may begin a ruled root (a
  // made-up identity), and one early entry of it may render its whole
  // history again: so none by default, and a rule gives a peer's bound no
  // way round it but the entries it names.
  enum class Need {
    // Weighed as an entry of a root without a rule.
    Nothing,
    // It changes who may write (a signer listed or removed, the write
    // rules, the parent or the type): never refused for its render, nor for
    // its run's merge, though what fits is set aside.
    WhateverItRenders,
    // And it removes a signer `current` lists, signed by one it lists:
    // taken past its peer's bound too, within a sixteenth of the bound
    // more, so that a thief who fills a contact's bound with a stolen
    // device cannot keep out that device's removal.
    PastTheBound,
  };
  virtual Need needs(const Document& /*envelope*/, const std::vector<Signature>& /*signatures*/,
                     const Document& /*current*/) const {
    return Need::Nothing;
  }
  // Why `entry` (the genesis included) can never count, wherever the log
  // places it (its content alone says so); none when it may. Such an entry
  // is refused when a peer offers it and not written when made here.
  virtual std::optional<std::string> never_counts(const LogEntry& entry) const = 0;
  // Entries a local edit adds to its envelope (signed with it): `log` reads
  // the root's log in merge order, called only by a note that needs it (an
  // edit that leaves the rule nothing to note need not read a long log),
  // `before` the state edited, `after` the new state (none for a deletion).
  using LogReader = std::function<std::vector<LogEntry>()>;
  virtual std::vector<std::pair<std::string, cbor::Value>> envelope_notes(const LogReader& log,
                                                                          const EntryAllowed& allowed,
                                                                          const Document& before,
                                                                          const Document* after) const = 0;
};

}  // namespace velk::document
