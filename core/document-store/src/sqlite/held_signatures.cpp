/*
 * Keeps a bounded in-memory record of log entries' signers, type and edit flag, and answers from
 * it whether given signatures add a signer. Writes arrive through stored, signatures_replaced and
 * log_deleted, which build a Change that is applied at once or queued until commit_pending.
 * Entries found by reading the log come in through read, which the version count guards against
 * stale data. The public methods take mutex_ and the private helpers rely on that, as the mutex is
 * not recursive.
 */
#include "held_signatures.h"

#include <algorithm>
#include <utility>

namespace velk::document::sqlite {

// A signer is its signature's uid and signer id (as the intake compares
// them, the claim and the signature's bytes aside), kept as 16 bytes of
// their SHA-256: no signer can be made to pass for another.
HeldSignatures::Signer HeldSignatures::signer_of(const Signature& signature) {
  Bytes named;
  const std::uint64_t uid_length = signature.uid.size();
  // The length goes first, low byte first, so the border between uid and signer id is fixed: "ab"
  // with "c" and "a" with "bc" give different input. The flag byte after the uid tells an absent
  // id from an empty one.
  for (int shift = 0; shift < 64; shift += 8) named.push_back(static_cast<std::uint8_t>(uid_length >> shift));
  named.insert(named.end(), signature.uid.begin(), signature.uid.end());
  named.push_back(signature.signer_id ? 1 : 0);
  if (signature.signer_id) named.insert(named.end(), signature.signer_id->begin(), signature.signer_id->end());
  const Hash digest = sha256_digest(named);
  Signer out;
  std::copy_n(digest.bytes().begin(), out.size(), out.begin());
  return out;
}

std::optional<std::vector<HeldSignatures::Signer>> HeldSignatures::signers_of(
    const std::optional<std::vector<Signature>>& signatures) {
  std::vector<Signer> out;
  if (!signatures) return out;
  for (const Signature& s : *signatures) out.push_back(signer_of(s));
  // Sorting serves both unique and the binary search in copy. Duplicates go before the limit is
  // tested, so nine signatures by two signers count as two.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kMostSigners) return std::nullopt;
  return out;
}

std::optional<HeldSignatures::Entry> HeldSignatures::entry_of(const LogEntry& entry) {
  auto signers = signers_of(entry.signatures);
  if (!signers) return std::nullopt;
  Entry out{std::move(*signers), nullptr, entry.prev.has_value()};
  if (entry.doc_type) {
    auto type = types_.find(*entry.doc_type);
    // A type already known is accepted even when the set is full.
    if (type == types_.end()) {
      if (types_.size() >= kTypes) return std::nullopt;
      type = types_.insert(*entry.doc_type).first;
    }
    // Set nodes stay put on insertion and types_ is never erased from, so this pointer outlives
    // any clearing of the generations.
    out.doc_type = &*type;
  }
  return out;
}

std::optional<HeldCopy> HeldSignatures::copy(const Hash& hash,
                                             const std::optional<std::vector<Signature>>& signatures) {
  std::lock_guard lock(mutex_);
  const Entry* held = find(hash);
  if (held == nullptr) return std::nullopt;
  HeldCopy out;
  out.edit = held->edit;
  if (held->doc_type != nullptr) out.doc_type = *held->doc_type;
  if (signatures) {
    out.adds_signer = std::any_of(signatures->begin(), signatures->end(), [&](const Signature& s) {
      return !std::binary_search(held->signers.begin(), held->signers.end(), signer_of(s));
    });
  }
  return out;
}

void HeldSignatures::stored(const LogEntry& entry, bool committed) {
  std::lock_guard lock(mutex_);
  change(Change{Change::Kind::Stored, entry.hash, entry_of(entry)}, committed);
}

void HeldSignatures::signatures_replaced(const Hash& hash, const std::vector<Signature>& signatures, bool committed) {
  std::lock_guard lock(mutex_);
  std::optional<Entry> entry;
  // Only the signers count here; apply leaves the held type and edit flag as they were.
  if (auto signers = signers_of(signatures)) entry = Entry{std::move(*signers), nullptr, false};
  change(Change{Change::Kind::Replaced, hash, std::move(entry)}, committed);
}

void HeldSignatures::log_deleted(bool committed) {
  std::lock_guard lock(mutex_);
  change(Change{Change::Kind::Deleted, Hash{}, std::nullopt}, committed);
}

std::size_t HeldSignatures::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void HeldSignatures::drop_pending(std::size_t mark) {
  std::lock_guard lock(mutex_);
  // With five changes waiting and a mark of 2, the first two stay. A mark at or past the end drops
  // nothing.
  if (mark < pending_.size()) pending_.resize(mark);
}

void HeldSignatures::commit_pending() {
  std::lock_guard lock(mutex_);
  // Order matters: a store followed by a log deletion must end with the entry gone.
  for (Change& c : pending_) apply(c);
  pending_.clear();
}

std::uint64_t HeldSignatures::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void HeldSignatures::read(const LogEntry& entry, std::uint64_t version) {
  std::lock_guard lock(mutex_);
  // If a read was dated 7 and a change has since made the count 8, its result is dropped. An entry
  // already held is kept as it is.
  if (version != version_ || find(entry.hash) != nullptr) return;
  if (auto held = entry_of(entry)) put(entry.hash, std::move(*held));
}

void HeldSignatures::change(Change change, bool committed) {
  if (committed) {
    apply(change);
  } else {
    pending_.push_back(std::move(change));
  }
}

void HeldSignatures::apply(Change& change) {
  // Counted even when the change touches nothing held, because a read under way may carry the
  // state from before it.
  ++version_;
  switch (change.kind) {
    case Change::Kind::Stored:
      if (change.entry) {
        put(change.hash, std::move(*change.entry));
      } else {
        // An entry that can't be held must also push out its earlier record, or copy would go on
        // answering from the old signers.
        newer_.erase(change.hash);
        older_.erase(change.hash);
      }
      break;
    case Change::Kind::Replaced: {
      Entry* held = find(change.hash);
      // Without a held entry the type and edit flag are unknown, so the new signers alone are not
      // recorded.
      if (held == nullptr) break;
      if (change.entry) {
        held->signers = std::move(change.entry->signers);
      } else {
        // find has just moved the entry to newer_, so there is nothing to erase in older_.
        newer_.erase(change.hash);
      }
      break;
    }
    case Change::Kind::Deleted:
      newer_.clear();
      older_.clear();
      break;
  }
}

void HeldSignatures::put(const Hash& hash, Entry entry) {
  // Keeps a hash in one generation at most. Overwriting a hash already in a full newer_ doesn't
  // turn the generations over; a new one does, and the previous older_ is dropped.
  older_.erase(hash);
  if (newer_.size() >= kPerGeneration && newer_.count(hash) == 0) {
    older_ = std::move(newer_);
    newer_ = Generation{};
  }
  newer_.insert_or_assign(hash, std::move(entry));
}

// The entry, moved to the newer generation when found in the older.
HeldSignatures::Entry* HeldSignatures::find(const Hash& hash) {
  if (auto it = newer_.find(hash); it != newer_.end()) return &it->second;
  auto it = older_.find(hash);
  if (it == older_.end()) return nullptr;
  // Taken out before put is called, since put may replace older_ as a whole and the iterator with
  // it.
  Entry entry = std::move(it->second);
  older_.erase(it);
  put(hash, std::move(entry));
  return &newer_.at(hash);
}

}  // namespace velk::document::sqlite
