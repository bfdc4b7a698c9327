// The persistence interface of the document store and its row records.
// Implementations run one statement on the document database per call; the
// calls block, so the store runs them on the executor's blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/document.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"

namespace velk::document {

// One row of the documents table.
struct StoredDocument {
  Document doc;
  Bytes luid;                    // local identity the copy belongs to
  std::optional<Hash> prev_edit;  // newest log entry applied to `doc`
  bool operator==(const StoredDocument&) const = default;
};

// One row of the edit log.
struct LogEntry {
  Hash hash;
  std::optional<Hash> prev;  // absent for a genesis
  Hash root;
  std::optional<std::string> doc_type;
  std::int64_t time = 0;
  std::int64_t received_at = 0;
  Bytes cbor;  // canonical CBOR of the entry without "signed"
  std::optional<std::vector<Signature>> signatures;  // "signed"
  bool operator==(const LogEntry&) const = default;
};

// One row of the trash, keyed by root.
struct TrashEntry {
  Hash root;
  Document doc;
  Bytes luid;
  std::optional<Hash> prev_edit;
  std::optional<std::string> doc_type;
  Bytes deleted_by;
  std::int64_t deleted_at = 0;
  Hash grp;  // deletion group
  bool operator==(const TrashEntry&) const = default;
};

// A root's state as its log, replayed in merge order, gives just after one
// of its entries (never the genesis): an entry merged into the history is
// replayed from the last one before it rather than from the genesis.
struct KeptState {
  Hash root;
  Hash hash;              // the entry it ends with
  std::int64_t time = 0;  // that entry's time
  Document state;
  bool deleted = false;
  bool operator==(const KeptState&) const = default;
};

// A place in a root's merge order: just after the entry of this time and
// hash; none is just after the genesis.
struct LogPlace {
  std::int64_t time = 0;
  Hash hash;
};

template <typename T>
using PersistenceResult = Result<T, PersistenceError>;

struct FilterPredicate;  // an equality or other test on one field (editing/filter.h)
using Filter = std::vector<FilterPredicate>;

// A copy of a pulled entry that was refused, as one peer offered it. Kept so
// that the same copy offered again is refused without another check, and so
// that what it waits for has it fetched again. The entry's hash does not
// cover its signatures: anyone may offer a copy of a genuine entry with
// other signatures, or none, so each copy (its hash and the digest of its
// signatures) from each peer has a refusal of its own, and no refusal of one
// copy replaces or shortens another's. A refusal is never final: another
// copy is checked afresh, and the refusal is lifted once the root in
// `waits_for` gets an entry stored (a refused root's genuine genesis, or a
// change of the identity document whose signer failed, which may have added
// it back); the entry is then fetched again from the peers whose copies
// waited.
struct Refusal {
  Hash hash;
  Hash signatures;  // digest of the signatures the copy came with
  std::optional<Hash> waits_for;
  Bytes peer;  // the identity the offering peer linked as; empty: none (a local intake)
  // `waits_for` is the identity document of a signer that failed or was
  // unknown (else the root of a refused document).
  bool for_signer = false;
  // Offered again, the copy is checked afresh: its signer was unknown (the
  // core may learn it by itself), or its peer was over its bound.
  bool recheck = false;
};

// What a refusal waits for. Each peer keeps its own share of each kind
// (PersistenceBackend::kRefusalsPerPeer).
enum class RefusalWait { Nothing = 0, Root = 1, Signer = 2 };
inline RefusalWait wait_of(const Refusal& r) {
  if (!r.waits_for) return RefusalWait::Nothing;
  return r.for_signer ? RefusalWait::Signer : RefusalWait::Root;
}

// The entries whose refusals were lifted and that sync is to fetch again
// from the peers whose copies waited, kept beside the refusals until sync
// has started those peers' cursors over (the cursors passed the entries
// while they were refused).
struct RefetchWanted {
  struct Entry {
    Hash hash;
    Bytes peer;  // empty: a refusal that names no peer (every peer's cursors)
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> entries;
  // Peers more of whose entries were lifted than the backend keeps by name
  // (kRefetchKept): which, is not known, so all their cursors start over.
  std::vector<Bytes> overflowed;
  // For forget_refetch: everything read here, nothing recorded after.
  std::int64_t through = 0;
};

// What the entries one peer sent cost this device: the documents they
// began, and the bytes they made ds.db and rendered.db use on disk. Grows,
// but where a render charged ahead grew the files less.
struct ContactUsage {
  std::uint64_t documents = 0;
  std::uint64_t bytes = 0;
  bool operator==(const ContactUsage&) const = default;
};

// What a root whose render lags is owed against the growth of its next
// render, so that its payer is charged what the files grow, net, across a
// stop: `freed`, what the pieces of its render so far took back in
// rendered.db and was not yet set against what later pieces put back;
// `prepaid`, what its merge set aside and was charged to `prepaid_by` when
// its render failed and was left for later (so that nothing else of that
// peer takes the room meanwhile), settled when its render lands.
struct RenderCredit {
  std::uint64_t freed = 0;
  Bytes prepaid_by;
  std::uint64_t prepaid = 0;
  bool operator==(const RenderCredit&) const = default;
};

// Room held against `payer`'s bound for a root's render still to land, not
// charged: what its change set aside for it, kept from the change's commit,
// so that neither a refused charge ahead nor a stop lets the payer's other
// entries take it.
struct HeldRoom {
  Bytes payer;
  std::uint64_t bytes = 0;
  bool operator==(const HeldRoom&) const = default;
};

// What a backend remembers of a logged entry without reading the database
// (PersistenceBackend::held_copy), beside a copy of it.
struct HeldCopy {
  bool edit = false;  // it has a prev
  std::optional<std::string> doc_type;
  // The copy holds a signature by a signer of whom the entry holds none.
  bool adds_signer = false;
};

// The store's one way to its database. Shared by the store and its copies;
// implementations must be safe to call from any thread. Operations in their
// fixed order; records passed by value are handed over.
class PersistenceBackend {
 public:
  virtual ~PersistenceBackend() = default;

  using AtomicBody = std::function<Result<std::monostate, StoreError>()>;
  // Runs `body` so that all the writes it makes land together or not at
  // all: a failure or an exception inside undoes them. Other callers wait
  // until it ends; a nested call runs inside the outer one. The default,
  // for a backend without transactions, runs `body` as it is.
  virtual Result<std::monostate, StoreError> atomically(const AtomicBody& body) { return body(); }

  virtual PersistenceResult<std::monostate> put_document(Hash hash, StoredDocument document) = 0;
  virtual PersistenceResult<std::optional<StoredDocument>> get_document(const Hash& hash) = 0;
  // The `doc` of get_document, without luid and prev_edit.
  virtual PersistenceResult<std::optional<Document>> fetch_document(const Hash& hash);
  // INSERT OR IGNORE: a known hash is no failure. The stored received_at is
  // at least one above every one already stored (a cursor never skips it).
  virtual PersistenceResult<std::monostate> append_log(LogEntry entry) = 0;
  virtual PersistenceResult<std::optional<LogEntry>> get_log_entry(const Hash& hash) = 0;
  // Replaces the signatures of the logged entry `hash` (a copy of it came
  // with more) and stores its received_at anew, as append_log would, so
  // that peers that read it fetch it again. The default, for a backend that
  // keeps one copy, refuses.
  virtual PersistenceResult<std::monostate> replace_log_signatures(const Hash& hash,
                                                                   std::vector<Signature> signatures);
  // Time ascending, the genesis first at equal time.
  virtual PersistenceResult<std::vector<LogEntry>> log_for_root(const Hash& root) = 0;
  // A token for the log of `root` as stored now: every change of the log (an
  // entry added, its signatures replaced, the log deleted) gives it a token
  // never given before, also when the change is taken back. None when this
  // backend cannot tell, or the root has no log.
  virtual PersistenceResult<std::optional<std::int64_t>> log_version(const Hash&) { return std::optional<std::int64_t>{}; }
  virtual PersistenceResult<std::vector<LogEntry>> log_received_since(const Hash& root,
                                                                      std::int64_t since) = 0;
  // Every root's entries received after `since`, received_at ascending: one
  // query where a discover page would otherwise ask once per shared root.
  virtual PersistenceResult<std::vector<LogEntry>> log_received_after(std::int64_t since) = 0;
  // The first `limit` of those: a discover page reads only what it sends.
  virtual PersistenceResult<std::vector<LogEntry>> log_received_page(std::int64_t since,
                                                                     std::size_t limit) {
    auto all = log_received_after(since);
    if (all && all->size() > limit) all->resize(limit);
    return all;
  }
  // The first `limit` entries, received_at ascending, of the roots in
  // `roots` received after `since`, only those of `type` when it is given: a
  // pull reads what its answer needs rather than every log of its tree.
  virtual PersistenceResult<std::vector<LogEntry>> log_received_page_of(
      const std::vector<Hash>& roots, std::int64_t since, const std::optional<std::string>& type,
      std::size_t limit);
  // The first `limit` entries of `root` after `after` in merge order (time
  // compared unsigned, then hash); the genesis is never among them.
  virtual PersistenceResult<std::vector<LogEntry>> log_after(const Hash& root, const std::optional<LogPlace>& after,
                                                             std::size_t limit);
  // How many entries of `root` lie after `after`, counted up to `limit`;
  // `late` when one of `root`'s entries is dated past 2^63 - 1 (negative
  // here), which only a render in full places in the rendered history.
  struct LogCount {
    std::size_t entries = 0;
    bool late = false;
  };
  virtual PersistenceResult<LogCount> count_log_after(const Hash& root, const std::optional<LogPlace>& after,
                                                      std::size_t limit);
  // The places of the first `limit` entries of `root` after `after` in
  // merge order, as log_after orders them, without reading the entries.
  virtual PersistenceResult<std::vector<LogPlace>> log_places_after(const Hash& root,
                                                                   const std::optional<LogPlace>& after,
                                                                   std::size_t limit);
  virtual PersistenceResult<std::monostate> delete_document(const Hash& hash) = 0;
  virtual PersistenceResult<std::monostate> put_trash(TrashEntry entry) = 0;
  virtual PersistenceResult<std::optional<TrashEntry>> get_trash(const Hash& root) = 0;
  virtual PersistenceResult<std::vector<TrashEntry>> trash_group(const Hash& group) = 0;
  virtual PersistenceResult<std::vector<TrashEntry>> list_trash() = 0;
  // The trash entries whose last state's "parent" is one of `parents`.
  virtual PersistenceResult<std::vector<TrashEntry>> trash_children_of(const std::vector<Hash>& parents);
  // `root` and every document below it, live or trashed (a live document
  // can sit below a trashed one), as hashes, `root` first: a pull judges
  // only the documents its answer holds. The default walks the tree level
  // by level through find_documents and trash_children_of.
  virtual PersistenceResult<std::vector<Hash>> tree_members(const Hash& root);
  // A pull's page: the first `limit` entries, received_at ascending, that
  // the documents of `root`'s tree (tree_members) received after `since`,
  // only those of `type` when it is given. The default reads tree_members
  // and log_received_page_of.
  virtual PersistenceResult<std::vector<LogEntry>> tree_log_page(const Hash& root, std::int64_t since,
                                                                 const std::optional<std::string>& type,
                                                                 std::size_t limit);
  virtual PersistenceResult<std::monostate> delete_trash(const Hash& root) = 0;
  virtual PersistenceResult<std::monostate> delete_log(const Hash& root) = 0;
  virtual PersistenceResult<std::monostate> ban_root(const Hash& root) = 0;
  virtual PersistenceResult<std::monostate> unban_root(const Hash& root) = 0;
  virtual PersistenceResult<bool> is_banned(const Hash& root) = 0;
  virtual PersistenceResult<std::vector<Hash>> list_bans() = 0;
  // Refusals of pulled entries (see Refusal), kept for each peer and kind
  // of wait up to kRefusalsPerPeer. Recording a copy its peer recorded
  // before replaces that row. Past the share, a refusal that waits for
  // nothing forgets the peer's oldest such refusal; one that waits is not
  // recorded, and false says so: the entry must then be offered again (a
  // wait forgotten would lose it for good).
  virtual PersistenceResult<bool> record_refused(const Refusal& refusal) = 0;
  // A refusal of this copy that holds without another check (any peer's; a
  // waiting one first), or none.
  virtual PersistenceResult<std::optional<Refusal>> refused_copy(const Hash& hash, const Hash& signatures) = 0;
  // Whether any copy of the entry is refused.
  virtual PersistenceResult<bool> is_refused(const Hash& hash) = 0;
  // What the entries of the peer `uid` (the identity it linked as) cost.
  virtual PersistenceResult<ContactUsage> contact_usage(const Bytes& uid) = 0;
  virtual PersistenceResult<std::monostate> add_contact_usage(const Bytes& uid, const ContactUsage& more) = 0;
  // Gives `bytes` back to the peer `uid`: a render charged ahead grew the
  // files less (RenderCredit). Never below nothing.
  virtual PersistenceResult<std::monostate> refund_contact_usage(const Bytes& uid, std::uint64_t bytes) {
    (void)uid;
    (void)bytes;
    return std::monostate{};
  }
  // The bytes the database's pages in use take on disk, the writes of the
  // caller's transaction included. The default, for a backend with no disk,
  // is 0.
  virtual PersistenceResult<std::uint64_t> bytes_in_use() { return std::uint64_t{0}; }
  // Without waiting for the database (a batch may hold it): whether this
  // copy was refused, as far as the backend remembers. It may answer for a
  // refusal lifted since, so it serves to skip a check made ahead, never to
  // refuse. The default remembers nothing.
  virtual bool remembered_refusal(const Hash& hash, const Hash& signatures) {
    (void)hash;
    (void)signatures;
    return false;
  }
  // Without waiting for the database (a batch may hold it): the logged
  // entry `hash` as ds.db has committed it, and what a copy of it with
  // `signatures` adds, as far as the backend remembers. It remembers only
  // what committed (never a write a rollback may take back) and may forget
  // any entry, so it serves to skip a check a copy does not need, never to
  // take one. The default remembers nothing.
  virtual std::optional<HeldCopy> held_copy(const Hash& hash, const std::optional<std::vector<Signature>>& signatures) {
    (void)hash;
    (void)signatures;
    return std::nullopt;
  }
  // Forgets every refusal of `root` itself and every refusal (a copy from a
  // peer) that waits for it, and those waiting for the entries so lifted in
  // turn: `root` has now got an entry stored. Other copies of a lifted entry
  // keep waiting for what they wait for. The entries lifted (`root` not among them) are recorded
  // for refetch_wanted, with the peers whose copies waited, in the same
  // transaction, so that no crash leaves them neither refused nor wanted.
  // Gives the entries lifted.
  virtual PersistenceResult<std::vector<Hash>> lift_refusals(const Hash& root) = 0;
  // Refusals kept per peer and kind of wait.
  static constexpr std::size_t kRefusalsPerPeer = 10000;
  // Entries lifted kept by name per peer; past it only the mark that there
  // were more.
  static constexpr std::size_t kRefetchKept = 10000;
  // The entries lifted and not yet forgotten, the oldest first.
  virtual PersistenceResult<RefetchWanted> refetch_wanted() = 0;
  // Forgets what a refetch_wanted gave up to `through`; an entry lifted
  // after that read (again or for the first time), and a mark of more made
  // after it, stay.
  virtual PersistenceResult<std::monostate> forget_refetch(std::int64_t through) = 0;
  virtual PersistenceResult<std::vector<std::pair<Hash, StoredDocument>>> find_documents(
      const Filter& filter) = 0;
  virtual PersistenceResult<std::vector<std::pair<Hash, StoredDocument>>> find_documents_paged(
      const Filter& filter, std::uint64_t limit, std::uint64_t offset) = 0;
  // (type name, count) of the documents whose parent is `parent`.
  virtual PersistenceResult<std::vector<std::pair<std::string, std::int64_t>>> count_by_type(
      const Hash& parent) = 0;

  // Roots whose rendered rows lag this database: a render failed after the
  // change had committed. Kept beside the changes, so that the next run
  // renders them again in full. The defaults keep no mark (the store's own
  // record then lasts the run).
  virtual PersistenceResult<std::monostate> mark_render_stale(const Hash& root) {
    (void)root;
    return std::monostate{};
  }
  virtual PersistenceResult<std::monostate> clear_render_stale(const Hash& root) {
    (void)root;
    return std::monostate{};
  }
  virtual PersistenceResult<std::vector<Hash>> render_stale_roots() { return std::vector<Hash>{}; }
  // Marks `root` as mark_render_stale does, with the peer whose entries made
  // its change: what rendering it grows is charged to that peer wherever it
  // is rendered (in pieces, again in full after a failure, at the next
  // start). The mark's peer is the last one set (an empty `peer` names no
  // one: the render is then charged to no one, whoever was named before);
  // clear_render_stale clears it with the mark.
  virtual PersistenceResult<std::monostate> mark_render_charged(const Hash& root, const Bytes& peer) {
    (void)peer;
    return mark_render_stale(root);
  }
  // The marks that name a peer, with it.
  virtual PersistenceResult<std::vector<std::pair<Hash, Bytes>>> render_payers() {
    return std::vector<std::pair<Hash, Bytes>>{};
  }
  // Kept with a root's mark (RenderCredit), replacing what it kept; a root
  // without a mark keeps none. Cleared with the mark.
  virtual PersistenceResult<std::monostate> set_render_credit(const Hash& root, const RenderCredit& credit) {
    (void)root;
    (void)credit;
    return std::monostate{};
  }
  // The marks that keep a credit, with it.
  virtual PersistenceResult<std::vector<std::pair<Hash, RenderCredit>>> render_credits() {
    return std::vector<std::pair<Hash, RenderCredit>>{};
  }
  // Kept with a root's mark (HeldRoom), replacing what it kept (none: an
  // empty payer or no bytes); a root without a mark keeps none. Cleared with
  // the mark.
  virtual PersistenceResult<std::monostate> set_render_held(const Hash& root, const HeldRoom& held) {
    (void)root;
    (void)held;
    return std::monostate{};
  }
  // The marks that hold room, with it.
  virtual PersistenceResult<std::vector<std::pair<Hash, HeldRoom>>> render_held() {
    return std::vector<std::pair<Hash, HeldRoom>>{};
  }

  // Kept states (KeptState). What a backend keeps is always its log
  // replayed: append_log drops its root's kept states at or after the new
  // entry in merge order, delete_log all of its root's. The defaults keep
  // none, and every merge replays from the genesis.
  virtual PersistenceResult<std::monostate> keep_state(const KeptState& state) {
    (void)state;
    return std::monostate{};
  }
  // The last kept state of `root` dated before `time` (unsigned).
  virtual PersistenceResult<std::optional<KeptState>> kept_state_before(const Hash& root, std::int64_t time) {
    (void)root;
    (void)time;
    return std::optional<KeptState>{};
  }
};

}  // namespace velk::document
