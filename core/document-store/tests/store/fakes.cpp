#include "fakes.h"

#include <algorithm>
#include <limits>

namespace velk::document::testing {

namespace {

// Evaluates one predicate against a row. Equality on "hash" compares the key the row is stored
// under, not a field of the document; other predicates look the path up in the document.
bool matches(const Hash& key, const StoredDocument& row, const FilterPredicate& p) {
  if (p.path == "hash" && p.kind == FilterPredicate::Kind::Eq) {
    return p.value.is_bytes() && Hash::from_bytes(p.value.as_bytes()) == key;
  }
  const cbor::Value* v = lookup_field(row.doc.value(), p.path);
  switch (p.kind) {
    case FilterPredicate::Kind::Eq: return v && filter_value_eq(*v, p.value);
    // An absent field counts as null here, whereas Eq and In never match an absent field.
    case FilterPredicate::Kind::IsNull: return !v || v->is_null();
    case FilterPredicate::Kind::HasKey:
      return v && v->is_map() && v->find(p.key) && !v->find(p.key)->is_null();
    case FilterPredicate::Kind::In:
      return v && std::any_of(p.values.begin(), p.values.end(),
                              [&](const cbor::Value& x) { return filter_value_eq(*v, x); });
  }
  return false;
}

}  // namespace

// Gives a recognisable hash without hashing anything: hash_of(9) is 32 bytes of value 9.
Hash hash_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return Hash(b);
}

// Runs the hook, logs the name and says whether the call may go on. The hook runs before the lock
// is taken, so it can call back into the fake without waiting on a lock held by its own call. A
// call chosen to fail is logged as well.
bool FakePersistence::enter(const std::string& name) {
  if (on_call) on_call(name);
  // Injection runs roots on several threads at once: the call log is shared.
  std::lock_guard guard(lock_);
  calls.push_back(name);
  return name != fail_on;
}

// Has to be the first statement of a method, at function scope: it may return from the method, and
// its guard lives until the method ends. The lock taken in enter is released before this one is
// taken, so with several threads another call can slip in between, and the order of calls need not
// be the order of effects.
#define FAKE_ENTER(name) \
  if (!enter(name)) return err(PersistenceError::backend("boom")); \
  std::lock_guard guard(lock_)

PersistenceResult<std::monostate> FakePersistence::put_document(Hash hash, StoredDocument document) {
  FAKE_ENTER("put_document");
  docs[hash] = std::move(document);
  return std::monostate{};
}
PersistenceResult<std::optional<StoredDocument>> FakePersistence::get_document(const Hash& hash) {
  FAKE_ENTER("get_document");
  auto it = docs.find(hash);
  // A missing row is a success holding nothing. An error comes only from injection.
  if (it == docs.end()) return std::optional<StoredDocument>{};
  return std::optional<StoredDocument>{it->second};
}
PersistenceResult<std::monostate> FakePersistence::append_log(LogEntry entry) {
  FAKE_ENTER("append_log");
  for (const auto& e : log) {
    // Appending a hash already in the log succeeds and changes nothing, so the first copy keeps
    // its receipt time.
    if (e.hash == entry.hash) return std::monostate{};
  }
  // Like the database: receipt times only grow.
  for (const auto& e : log) {
    // Pushes the new entry past every earlier receipt time: after one received at 10, an entry
    // given 5 is stored with 11, and one given 20 keeps 20. Entries at the maximum are skipped
    // because adding one would overflow.
    if (e.received_at < std::numeric_limits<std::int64_t>::max())
      entry.received_at = std::max(entry.received_at, e.received_at + 1);
  }
  log.push_back(std::move(entry));
  return std::monostate{};
}
PersistenceResult<std::optional<LogEntry>> FakePersistence::get_log_entry(const Hash& hash) {
  FAKE_ENTER("get_log_entry");
  for (const auto& e : log) {
    if (e.hash == hash) return std::optional<LogEntry>{e};
  }
  return std::optional<LogEntry>{};
}
PersistenceResult<std::vector<LogEntry>> FakePersistence::log_for_root(const Hash& root) {
  FAKE_ENTER("log_for_root");
  std::vector<LogEntry> out;
  for (const auto& e : log) {
    if (e.root == root) out.push_back(e);
  }
  // Orders by the entry's own time. On a tie the genesis, which has no prev, goes before edits,
  // and tied edits keep the order they were appended in.
  std::stable_sort(out.begin(), out.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.time != b.time) return a.time < b.time;
    return !a.prev && b.prev;
  });
  return out;
}
PersistenceResult<std::vector<LogEntry>> FakePersistence::log_received_since(const Hash& root,
                                                                             std::int64_t since) {
  FAKE_ENTER("log_received_since");
  std::vector<LogEntry> out;
  for (const auto& e : log) {
    // Strictly later, so passing the last receipt time seen does not return that entry again.
    if (e.root == root && e.received_at > since) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), [](const LogEntry& a, const LogEntry& b) {
    return a.received_at < b.received_at;
  });
  return out;
}
// The same strict bound, but across all roots.
PersistenceResult<std::vector<LogEntry>> FakePersistence::log_received_after(std::int64_t since) {
  FAKE_ENTER("log_received_after");
  std::vector<LogEntry> out;
  for (const auto& e : log) {
    if (e.received_at > since) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), [](const LogEntry& a, const LogEntry& b) {
    return a.received_at < b.received_at;
  });
  return out;
}
PersistenceResult<std::monostate> FakePersistence::delete_document(const Hash& hash) {
  FAKE_ENTER("delete_document");
  docs.erase(hash);
  return std::monostate{};
}
PersistenceResult<std::monostate> FakePersistence::put_trash(TrashEntry entry) {
  FAKE_ENTER("put_trash");
  // Reading entry.root here is sound although entry is moved: std::move is only a cast, and the
  // contents leave in the assignment, after the key has been read.
  trash[entry.root] = std::move(entry);
  return std::monostate{};
}
PersistenceResult<std::optional<TrashEntry>> FakePersistence::get_trash(const Hash& root) {
  FAKE_ENTER("get_trash");
  auto it = trash.find(root);
  if (it == trash.end()) return std::optional<TrashEntry>{};
  return std::optional<TrashEntry>{it->second};
}
PersistenceResult<std::vector<TrashEntry>> FakePersistence::trash_group(const Hash& group) {
  FAKE_ENTER("trash_group");
  std::vector<TrashEntry> out;
  for (const auto& [root, e] : trash) {
    if (e.grp == group) out.push_back(e);
  }
  return out;
}
PersistenceResult<std::vector<TrashEntry>> FakePersistence::list_trash() {
  FAKE_ENTER("list_trash");
  std::vector<TrashEntry> out;
  for (const auto& [root, e] : trash) out.push_back(e);
  return out;
}
PersistenceResult<std::monostate> FakePersistence::delete_trash(const Hash& root) {
  FAKE_ENTER("delete_trash");
  trash.erase(root);
  return std::monostate{};
}
PersistenceResult<std::monostate> FakePersistence::delete_log(const Hash& root) {
  FAKE_ENTER("delete_log");
  // Removes the root's whole history but leaves its row, trash entry and ban alone.
  std::erase_if(log, [&](const LogEntry& e) { return e.root == root; });
  return std::monostate{};
}
PersistenceResult<std::monostate> FakePersistence::ban_root(const Hash& root) {
  FAKE_ENTER("ban_root");
  bans.insert(root);
  return std::monostate{};
}
PersistenceResult<std::monostate> FakePersistence::unban_root(const Hash& root) {
  FAKE_ENTER("unban_root");
  bans.erase(root);
  return std::monostate{};
}
PersistenceResult<bool> FakePersistence::is_banned(const Hash& root) {
  FAKE_ENTER("is_banned");
  return bans.count(root) > 0;
}
PersistenceResult<std::vector<Hash>> FakePersistence::list_bans() {
  FAKE_ENTER("list_bans");
  return std::vector<Hash>(bans.begin(), bans.end());
}
// As the SQLite backend keeps them: a copy per peer, a share per peer and
// kind of wait; past it a wait is not recorded, a row that waits for nothing
// forgets the peer's oldest such row.
PersistenceResult<bool> FakePersistence::record_refused(const Refusal& refusal) {
  // Stores one refusal and returns false only when its kind of wait has no room left for the peer.
  // A copy is identified by hash, signatures and peer together, so the same entry from two peers
  // takes two rows.
  FAKE_ENTER("record_refused");
  const auto same_copy = [&](const Refusal& r) {
    return r.hash == refusal.hash && r.signatures == refusal.signatures && r.peer == refusal.peer;
  };
  const auto of_share = [&](const Refusal& r) { return r.peer == refusal.peer && wait_of(r) == wait_of(refusal); };
  const auto had = std::find_if(refused.begin(), refused.end(), same_copy);
  // A row that replaces one of the same kind needs no extra room. This has to be worked out before
  // the erase below, which invalidates the iterator.
  const bool same_kind = had != refused.end() && wait_of(*had) == wait_of(refusal);
  const auto share = static_cast<std::ptrdiff_t>(kRefusalsPerPeer);
  if (wait_of(refusal) != RefusalWait::Nothing && !same_kind &&
      std::count_if(refused.begin(), refused.end(), of_share) >= share) {
    // Returns before anything is erased, so an earlier row of this copy with another kind of wait
    // survives.
    return false;
  }
  // Erasing and appending makes a repeated refusal the newest of its share, which matters for the
  // eviction below.
  std::erase_if(refused, same_copy);
  refused.push_back(refusal);
  if (wait_of(refusal) == RefusalWait::Nothing && std::count_if(refused.begin(), refused.end(), of_share) > share) {
    // Rows are appended in order, so the first one of the share is the oldest.
    refused.erase(std::find_if(refused.begin(), refused.end(), of_share));
  }
  return true;
}
// Looks across peers for the same hash and signatures, ignoring rows marked for recheck. Of
// several matches the one with the greatest wait wins, so the result depends on the order of the
// RefusalWait values; equal waits keep the earliest row.
PersistenceResult<std::optional<Refusal>> FakePersistence::refused_copy(const Hash& hash, const Hash& signatures) {
  FAKE_ENTER("refused_copy");
  std::optional<Refusal> found;
  for (const auto& r : refused) {
    if (r.hash != hash || r.signatures != signatures || r.recheck) continue;
    if (!found || wait_of(r) > wait_of(*found)) found = r;
  }
  return found;
}
// Unlike refused_copy, this ignores the signatures and also counts rows marked for recheck.
PersistenceResult<bool> FakePersistence::is_refused(const Hash& hash) {
  FAKE_ENTER("is_refused");
  return std::any_of(refused.begin(), refused.end(), [&](const Refusal& r) { return r.hash == hash; });
}
PersistenceResult<ContactUsage> FakePersistence::contact_usage(const Bytes& uid) {
  FAKE_ENTER("contact_usage");
  auto it = usage.find(uid);
  return it == usage.end() ? ContactUsage{} : it->second;
}
PersistenceResult<std::monostate> FakePersistence::add_contact_usage(const Bytes& uid, const ContactUsage& more) {
  FAKE_ENTER("add_contact_usage");
  usage[uid].documents += more.documents;
  usage[uid].bytes += more.bytes;
  return std::monostate{};
}
// Lifts what waits for the root, directly or through other refused entries, and returns each
// lifted hash once. Rows for the root itself are removed but not reported.
PersistenceResult<std::vector<Hash>> FakePersistence::lift_refusals(const Hash& root) {
  FAKE_ENTER("lift_refusals");
  std::set<Hash> lifting{root};
  // Repeats until a pass adds nothing, because a row may stand before the one it waits for. With B
  // waiting for A, A waiting for the root and B stored first, the first pass adds A, the second B,
  // and the third ends the loop.
  for (bool more = true; more;) {
    more = false;
    for (const auto& r : refused) {
      // The insert stands left of the || so that it still runs once more is true.
      if (r.waits_for && lifting.count(*r.waits_for) > 0) more = lifting.insert(r.hash).second || more;
    }
  }
  std::vector<std::pair<Hash, Bytes>> waited;
  std::vector<Hash> lifted;
  for (const auto& r : refused) {
    if (r.hash == root || !r.waits_for || lifting.count(*r.waits_for) == 0) continue;
    // Kept per peer, unlike the list returned, because refetch rows are held for each peer.
    if (std::find(waited.begin(), waited.end(), std::pair(r.hash, r.peer)) == waited.end()) waited.emplace_back(r.hash, r.peer);
    if (std::find(lifted.begin(), lifted.end(), r.hash) == lifted.end()) lifted.push_back(r.hash);
  }
  // A row whose hash was lifted stays if it waits for nothing or for something not being lifted.
  std::erase_if(refused, [&](const Refusal& r) { return r.hash == root || (r.waits_for && lifting.count(*r.waits_for) > 0); });
  record_refetch(waited);
  return lifted;
}
// As the SQLite backend keeps them: an entry lifted again for its peer gets
// a new seq; past the bound of a peer only one mark of it, the newest.
void FakePersistence::record_refetch(const std::vector<std::pair<Hash, Bytes>>& lifted) {
  std::set<Bytes> overflowed;
  for (const auto& [h, peer] : lifted) {
    const auto had = std::erase_if(refetch, [&](const RefetchRow& row) { return row.hash == h && row.peer == peer; });
    const auto named = std::count_if(refetch.begin(), refetch.end(),
                                     [&](const RefetchRow& row) { return row.hash && row.peer == peer; });
    // Only an entry new to a full peer overflows. One that was already listed freed its place just
    // above and goes back in with a higher seq.
    if (had == 0 && static_cast<std::size_t>(named) == kRefetchKept) {
      overflowed.insert(peer);
      continue;
    }
    refetch.push_back({++refetch_seq_, h, peer});
  }
  for (const Bytes& peer : overflowed) {
    // The old mark is dropped first, so a peer has at most one, and its new seq puts it after
    // everything read so far.
    std::erase_if(refetch, [&](const RefetchRow& row) { return !row.hash && row.peer == peer; });
    refetch.push_back({++refetch_seq_, std::nullopt, peer});
  }
}
PersistenceResult<RefetchWanted> FakePersistence::refetch_wanted() {
  FAKE_ENTER("refetch_wanted");
  RefetchWanted wanted;
  for (const auto& row : refetch) {
    // Rows are appended with rising numbers, so the last one read holds the highest seq.
    wanted.through = row.seq;
    if (row.hash) {
      wanted.entries.push_back({*row.hash, row.peer});
    } else {
      wanted.overflowed.push_back(row.peer);
    }
  }
  return wanted;
}
PersistenceResult<std::monostate> FakePersistence::forget_refetch(std::int64_t through) {
  FAKE_ENTER("forget_refetch");
  // Rows added after the list was read survive: if a caller read through 4 and an entry was lifted
  // again as 5, forgetting through 4 keeps it.
  std::erase_if(refetch, [&](const RefetchRow& row) { return row.seq <= through; });
  return std::monostate{};
}
PersistenceResult<std::vector<std::pair<Hash, StoredDocument>>> FakePersistence::find_documents(
    const Filter& filter) {
  FAKE_ENTER("find_documents");
  std::vector<std::pair<Hash, StoredDocument>> out;
  for (const auto& [key, row] : docs) {
    // An empty filter matches every row.
    bool all = std::all_of(filter.begin(), filter.end(),
                           [&](const FilterPredicate& p) { return matches(key, row, p); });
    if (all) out.emplace_back(key, row);
  }
  return out;
}
PersistenceResult<std::vector<std::pair<Hash, StoredDocument>>>
FakePersistence::find_documents_paged(const Filter&, std::uint64_t, std::uint64_t) {
  // Fails without passing through the entry step, so the attempt does not show up in calls. The
  // same holds for count_by_type.
  return err(PersistenceError::backend("unused"));
}
PersistenceResult<std::vector<std::pair<std::string, std::int64_t>>> FakePersistence::count_by_type(
    const Hash&) {
  return err(PersistenceError::backend("unused"));
}

// Returns a fixed 64-byte signature, under as_uid when that is set and the asked uid otherwise. A
// failing call is not added to signed_hashes.
Result<Signature, std::string> FakeSigner::sign(std::span<const std::uint8_t> uid, const Hash& hash,
                                                std::span<const std::uint8_t>) {
  if (!fail.empty()) return err(fail);
  signed_hashes.push_back(hash);
  return Signature{as_uid.value_or(Bytes(uid.begin(), uid.end())), "ed25519", Bytes(64, 7), std::nullopt,
                   std::nullopt};
}

RenderHandler::Status FakeRenderer::render(const std::vector<RenderOp>& ops) {
  calls.push_back("render");
  // Recorded before the failure is returned, so tests can also inspect the batches that failed.
  batches.push_back(ops);
  if (!fail.empty()) return err(fail);
  return std::monostate{};
}

// Logs one call for the whole batch but records each list separately, and returns one status per
// list in the same order.
std::vector<RenderHandler::Status> FakeRenderer::render_batch(const std::vector<std::vector<RenderOp>>& lists) {
  calls.push_back("batch of " + std::to_string(lists.size()));
  std::vector<Status> out;
  for (const auto& ops : lists) {
    batches.push_back(ops);
    out.push_back(fail.empty() ? Status(std::monostate{}) : Status(err(fail)));
  }
  return out;
}

// An outcome set for the signer id takes precedence over one set for the uid, and with neither the
// signature is Valid. The lock covers only the record of what was asked, so the outcome maps
// should be filled before verification starts on other threads.
VerifyOutcome FakeVerifier::verify(std::span<const std::uint8_t> uid, const Hash&,
                                   const Signature& entry, std::span<const std::uint8_t>,
                                   std::span<const std::uint8_t>) {
  Bytes key(uid.begin(), uid.end());
  {
    std::lock_guard lock(mutex);
    asked.push_back(key);
  }
  if (entry.signer_id) {
    if (auto found = by_signer.find(*entry.signer_id); found != by_signer.end()) return found->second;
  }
  auto it = by_uid.find(key);
  return it == by_uid.end() ? VerifyOutcome::Valid : it->second;
}

std::vector<VerifyOutcome> FakeVerifier::verify_all(std::span<const VerifyRequest> requests) {
  {
    // Released before the base class takes over, because verify locks the same mutex.
    std::lock_guard lock(mutex);
    calls.push_back(requests.size());
  }
  return SignatureVerifier::verify_all(requests);
}

}  // namespace velk::document::testing
