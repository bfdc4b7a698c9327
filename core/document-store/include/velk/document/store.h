// DocumentStore: the persistence backend, the registry of document types,
// the compiled schema validators and the hooks other layers install.
// Copies share the registry, the locks and the hooks. Set the optional hooks
// before the store is shared; the registry and the share resolver may be
// used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "velk/base/guarded.h"
#include "velk/base/repeated_lines.h"
#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/document.h"
#include "velk/document/errors.h"
#include "velk/document/fair_turn.h"
#include "velk/document/hooks.h"
#include "velk/document/log_rule.h"
#include "velk/document/persistence.h"
#include "velk/document/render.h"
#include "velk/document/schema_validator.h"
#include "velk/document/type_info.h"
#include "velk/document/type_schema.h"

namespace velk::document {

// Loads a parent document by its id; none when it cannot be had.
using ParentLoader = std::function<std::optional<Document>(std::span<const std::uint8_t>)>;

class DocumentStore {
 public:
  explicit DocumentStore(std::shared_ptr<PersistenceBackend> persistence);

  // Optional parts, set by the creator before sharing the store.
  std::shared_ptr<PersistenceBackend> persistence;
  std::shared_ptr<PermissionResolver> permission_resolver;
  std::shared_ptr<ParentLoader> fetch_parent;
  std::shared_ptr<DocumentSigner> signer;
  std::shared_ptr<SignatureVerifier> verifier;
  std::shared_ptr<MemberResolver> member_resolver;
  std::shared_ptr<RenderHandler> render_handler;
  std::shared_ptr<SchemaValidators> validators;
  bool check_write_rules = true;
  // How long a pulled reply may hold ds.db and the commit turn before it
  // commits what it took and lets waiting writers in (the entry under way
  // finishes first). Zero: one entry at a time.
  std::chrono::milliseconds intake_slice{20};
  // Merging an entry dated before its root's head into the history
  // (src/store/merge_replay.h): a merge replays from the last state kept
  // before the entry; a state is kept every `keep_every` entries of a
  // replay at least (and at least its own size of entries apart, so kept
  // states take no more room than the log). A merge that would replay more
  // than `in_turn` entries leaves the slice and replays beside the store's
  // turn, where no writer waits for it; its render goes out in pieces of
  // `render_piece` operations and at most `piece_bytes` of rows (an entry's
  // own rows go out together, whatever they weigh), a turn each, each made
  // as it goes out. A merge in a slice whose history to render again weighs
  // more than `piece_bytes` leaves the slice for such a run too: what one
  // merge holds at once stays bounded, whatever the span it renders again.
  struct MergeTuning {
    std::size_t keep_every = 64;
    std::size_t in_turn = 256;
    std::size_t render_piece = 128;
    std::size_t piece_bytes = std::size_t{1} << 20;
    // Test hook, set before the store is shared: run as a run's merge
    // starts replaying beside the turn (merge_run.h), with its root.
    std::function<void(const Hash&)> beside_turn;
  };
  MergeTuning merges;

  // Per-root queues: one mutex per root, made on first use, the map behind
  // its own short lock ("inject_queues lock poisoned"). The intake of pulled
  // log entries and every local write of a root hold the root's mutex, so
  // one root has one writer at a time.
  // A run of a root's pulled entries (src/store/merge_run.h) lets the
  // root's mutex go while it replays beside the turn, so that local writes
  // go on; it holds the root's `runs` mutex throughout, so that one run of
  // a root goes at a time. Lock order: a root's run, then its queue.
  struct InjectQueues {
    Guarded<std::map<Hash, std::shared_ptr<std::mutex>>> queues;
    Guarded<std::map<Hash, std::shared_ptr<std::mutex>>> runs;
  };
  std::shared_ptr<InjectQueues> inject_queues;

  // The order of changes across roots. Every change's commit to ds.db and
  // its render into rendered.db happen in one turn of `turn`
  // (store_ops/render_handover.h: CommitTurn), so rendered.db applies the
  // changes in the order ds.db committed them. `stale`, under `turn` too:
  // the roots whose rendered rows lag ds.db because a render failed; with
  // `stale_loaded` once the marks ds.db keeps of an earlier run are in it.
  struct CommitOrder {
    FairTurn turn;
    std::set<Hash> stale;
    bool stale_loaded = false;
    // Roots rendered since their change marked them in ds.db: the next
    // change's transaction clears those marks, so that a render costs no
    // ds.db commit of its own.
    std::set<Hash> settled;
    // Roots whose change renders in pieces, a turn each, with pieces still
    // to go (CommitTurn::render_in_pieces).
    std::set<Hash> pieces;
    // Of those, roots a change of their own landed amid (their writers go
    // on between pieces): its rows but the root's row are left to the
    // pieces left, made again in full from ds.db (render_pieces_left).
    std::set<Hash> redo;
    // The peer charged for what rendering each marked root grows (the peer
    // whose entries made its change), kept with its mark in ds.db and loaded
    // with the marks.
    std::map<Hash, Bytes> payers;
    // Of a root whose render goes in pieces, or lags after one failed: what
    // its render is owed (RenderCredit: the bytes its pieces so far freed in
    // the handler's storage, rows taken back, and what its merge was charged
    // ahead), set against what later pieces or its render in full grow it
    // by, so that its payer is charged what the whole render grows, net.
    // Kept with its mark in ds.db and loaded with the marks.
    std::map<Hash, RenderCredit> credits;
    // Test hook, set before the store is shared: run by a writer that has
    // taken its place in line behind another writer's turn.
    std::function<void()> on_wait;
    // Test hook, set before the store is shared: run once a change has
    // committed, before its render. A test throws from it to play a process
    // that dies between the two commits.
    std::function<void()> before_render;
  };
  std::shared_ptr<CommitOrder> commit_order;

  // What the entries one peer sends (the identity it linked as) may make
  // this device store: the documents they begin, and the bytes ds.db and
  // rendered.db grow on disk as they are taken in. Past it the peer's new
  // entries are refused. Whatever the pulling identity's own devices send
  // is not counted; another peer's relay of its entries is. Far above what a
  // person shares.
  struct ContactBound {
    std::uint64_t documents = 20000;
    std::uint64_t bytes = std::uint64_t{256} << 20;
    // What entries a ruled document needs past the bound (a signer's
    // removal: LogRule::Need::PastTheBound) may take beyond it.
    std::uint64_t margin() const { return bytes / 16; }
  };
  ContactBound contact_bound;

  // The "[sync] inject rejected" lines across replies: a peer sending the
  // same refused entries again (at every pull, after every restart of
  // theirs) would repeat them, so a peer's entries refused for one reason
  // are written once, then counted (velk/base/repeated_lines.h).
  std::shared_ptr<Guarded<RepeatedLines>> rejected_lines;

  // What a peer's merges that render beside the turn may still add, set
  // aside against its bound before they render, so that what several
  // replies of one peer render at once (one for each of its devices) stays
  // within the one bound: by the root merged (one run of a root at a
  // time), the peer and the bytes left. Taken in a ds.db
  // transaction, so that a peer's charges and what it has set aside are
  // read together (store_detail::PeerCharge), and lowered once each charge
  // for the merge has committed: a charge taken back spends nothing, and
  // until then the bytes count twice, on the bound's side. Lock order:
  // ds.db, then this.
  // A slice's render is set aside under the zero hash as a whole, with each
  // root's share of it beside: a render left for later keeps its root's.
  struct Reservations {
    std::mutex mutex;
    std::map<Hash, std::pair<Bytes, std::uint64_t>> by_root;
    std::map<Hash, std::uint64_t> slice_shares;
    // By root, the room of a render left for later whose charge ahead ds.db
    // refused (a full disk), or that an earlier run left: held, with its
    // payer, until the render lands. ds.db keeps it with the root's mark
    // (HeldRoom) from the commit of the change that set it aside.
    std::map<Hash, std::pair<Bytes, std::uint64_t>> held_for_later;
    // By peer, what its renders grew the files by whose charge ds.db refused
    // (a full disk), net of their credits: owed, against its bound, until
    // the transaction of its next charge that commits adds it (`carried`
    // while that transaction is open, which counts all the same); and, by
    // root, the credits those refused charges left that ds.db does not
    // keep yet, written by that transaction. Lost with the process.
    struct Owed {
      std::uint64_t bytes = 0;
      std::uint64_t carried = 0;
      std::map<Hash, RenderCredit> credits;
    };
    std::map<Bytes, Owed> owed;
  };
  std::shared_ptr<Reservations> reservations;

  // Registry.
  Result<std::monostate, StoreError> register_schema(TypeSchema schema,
                                                     const TimestampNames& timestamps);
  Result<std::monostate, StoreError> register_type(const std::string& name, TypeInfo info);
  std::shared_ptr<const TypeSchema> schema(const std::string& name) const;
  std::optional<TypeInfo> type_info(const std::string& name) const;
  std::vector<std::string> schema_names() const;

  void set_share_resolver(std::shared_ptr<ShareResolver> resolver);
  std::shared_ptr<ShareResolver> share_resolver() const;

  // The log rule of a type (log_rule.h); none for most types.
  void set_log_rule(const std::string& type, std::shared_ptr<const LogRule> rule);
  std::shared_ptr<const LogRule> log_rule(const std::string& type) const;

  // Translates and compiles a type's schema into `validators`; on failure
  // returns "failed to compile schema for '<name>': <reason>" and records it.
  static Result<std::monostate, std::string> compile_type_schema(SchemaValidators& validators,
                                                                 TypeSchema schema);

  // Schema check of a document of `type` in its JSON form.
  Result<std::monostate, StoreError> validate_schema(const std::string& type,
                                                     const cbor::Value& document) const;

  // Access keys (see share.h).
  void access_keys(const std::string& user, const Document& document, const Hash& id,
                   const std::string& kind, const MembersField& field,
                   std::vector<std::string>& out) const;
  std::vector<std::string> access_keys_for(const Document& document, const Hash& id,
                                           const std::optional<std::string>& type) const;

  // Temporal render operations.
  std::vector<TemporalField> temporal_fields(const std::string& type) const;
  Result<std::vector<RenderOp>, StoreError> render_ops_for_change(
      const std::string& type, const Hash& root, const Document* previous,
      const Document* current, std::int64_t time, const std::optional<Bytes>& actor) const;
  Result<std::vector<RenderOp>, StoreError> render_ops_for_document(
      const std::string& type, const Hash& root, const Document* document, std::int64_t time,
      const std::optional<Bytes>& actor) const;

 private:
  static constexpr const char* kTypesPoisoned = "types lock poisoned";
  static constexpr const char* kSchemasPoisoned = "schemas lock poisoned";
  static constexpr const char* kShareResolverPoisoned = "share_resolver poisoned";
  struct Registry {
    RwGuarded<std::map<std::string, TypeInfo>> types;
    RwGuarded<std::map<std::string, std::shared_ptr<const TypeSchema>>> schemas;
    RwGuarded<std::shared_ptr<ShareResolver>> share_resolver;
    RwGuarded<std::map<std::string, std::shared_ptr<const LogRule>>> log_rules;
  };
  std::shared_ptr<Registry> registry_;
};

}  // namespace velk::document
