// What ds.db's edit log holds of its entries, as far as a check that may not
// wait for the database needs it (PersistenceBackend::held_copy): per entry,
// the signers of its signatures, whether it is an edit, and its type.
//
// In step with what ds.db commits: a change made inside a transaction waits
// aside until the transaction commits and goes with its rollback, or with
// its savepoint's. Every change and every commit is made under the
// connection's lock, so none lands between a write and its record here.
//
// Bounded: two generations of kPerGeneration entries, the older dropped when
// the newer fills; an entry looked up moves to the newer. One entry costs its
// 32-byte hash, 16 bytes per signer (at most kMostSigners) and about 90 bytes
// of map node and vector around them: some 140 bytes with one or two
// signers (under 5 MB for the 32768 entries of the bound), 250 with eight.
// What is not held is a miss, and a miss only costs a check.
//
// It knows the writes of its own SqlitePersistence only: one writes ds.db.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velk/document/persistence.h"

namespace velk::document::sqlite {

class HeldSignatures {
 public:
  static constexpr std::size_t kPerGeneration = 16384;
  // An entry with more signers, or of a type past kTypes types, is not held.
  static constexpr std::size_t kMostSigners = 8;
  static constexpr std::size_t kTypes = 256;

  // The entry `hash` as held, and whether `signatures` hold one by a signer
  // of whom it holds none; none when it is not held.
  std::optional<HeldCopy> copy(const Hash& hash, const std::optional<std::vector<Signature>>& signatures);

  // Changes of the log, made under the connection's lock. `committed`: no
  // transaction is open, so ds.db holds the change already; otherwise it
  // waits for the transaction's end.
  void stored(const LogEntry& entry, bool committed);
  void signatures_replaced(const Hash& hash, const std::vector<Signature>& signatures, bool committed);
  // A root's log went: which entries were its is not held, so all are let
  // go (a log is deleted only when its document is purged).
  void log_deleted(bool committed);

  // The changes waiting for their transaction: how many there are (a
  // savepoint's mark), the ones from `mark` on dropped (rolled back), or all
  // of them made held (committed).
  std::size_t pending() const;
  void drop_pending(std::size_t mark);
  void commit_pending();

  // A count of the changes made held; read under the connection's lock
  // outside any transaction, it dates a read of the log.
  std::uint64_t version() const;
  // `entry` as a read dated `version` found it: held, unless a change was
  // made held since that read (it may be out of date).
  void read(const LogEntry& entry, std::uint64_t version);

 private:
  using Signer = std::array<std::uint8_t, 16>;  // digest of a signature's uid and signer id
  struct Entry {
    std::vector<Signer> signers;  // sorted
    const std::string* doc_type = nullptr;
    bool edit = false;
  };
  struct Change {
    enum class Kind { Stored, Replaced, Deleted } kind = Kind::Stored;
    Hash hash;
    std::optional<Entry> entry;  // none: not to be held
  };
  // Ordered: entry hashes are a peer's to choose, and a hashed map's
  // buckets could be flooded.
  using Generation = std::map<Hash, Entry>;

  static Signer signer_of(const Signature& signature);
  static std::optional<std::vector<Signer>> signers_of(const std::optional<std::vector<Signature>>& signatures);
  std::optional<Entry> entry_of(const LogEntry& entry);
  void change(Change change, bool committed);
  void apply(Change& change);
  void put(const Hash& hash, Entry entry);
  Entry* find(const Hash& hash);

  mutable std::mutex mutex_;
  Generation newer_, older_;
  std::set<std::string> types_;  // the types entries held name, each once
  std::vector<Change> pending_;
  std::uint64_t version_ = 0;
};

}  // namespace velk::document::sqlite
