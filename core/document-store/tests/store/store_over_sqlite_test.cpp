// The store operations over the real ds.db: one writer per root, every
// operation in one transaction (shown by killing a writer process with
// SIGKILL mid-stream), a type change in the rendered rows, purge and its ban.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>
#include <stdlib.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "edit_builders.h"
#include "fakes.h"
#include "velk/cbor/codec.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/apply_envelope.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"
#include "velk/document/store_ops/trash.h"

namespace velk::document {
namespace {

using testing::FakeRenderer;

const Bytes kAliceUid(32, 0xa1);

using testing::by;
using testing::bytes_of;
using testing::flag;
using testing::set_field;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-store-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path ds() const { return path_ / "ds.db"; }

 private:
  std::filesystem::path path_;
};

// A store over a plain ds.db (the transaction does not depend on the
// encryption layer, whose crash behaviour has tests of its own).
struct OpenStore {
  std::shared_ptr<sqlite::SqlitePersistence> db;
  std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
  std::unique_ptr<DocumentStore> store;

  explicit OpenStore(const std::filesystem::path& path) {
    auto connection = sqlite::open_plain_ds(path);
    if (!connection) return;
    db = std::make_shared<sqlite::SqlitePersistence>(connection.value());
    store = std::make_unique<DocumentStore>(db);
    store->render_handler = renderer;
    store->check_write_rules = false;
  }
};

Hash add_note(const DocumentStore& store, const char* title, std::optional<Hash> parent = {},
              const char* type = "note") {
  Document d;
  d.set("uid", cbor::Value::bytes(kAliceUid));
  d.set("title", cbor::Value::text(title));
  if (parent) d.set("parent", bytes_of(*parent));
  auto h = add(store, type, d, kAliceUid);
  EXPECT_TRUE(h) << (h ? "" : h.error().display());
  return h ? h.value() : Hash{};
}

// Every live row equals the replay of its log, with the log's last entry as
// its head; every trashed root replays to a deletion.
void expect_rows_match_their_logs(const DocumentStore& store, PersistenceBackend& db) {
  auto rows = db.find_documents({});
  ASSERT_TRUE(rows);
  for (const auto& [root, row] : rows.value()) {
    auto replayed = replay_root(store, root);
    ASSERT_TRUE(replayed) << root.hex() << ": " << replayed.error().display();
    EXPECT_FALSE(replayed->deleted) << root.hex();
    // The row keeps its fields in another order; the canonical form decides.
    EXPECT_EQ(replayed->state.hashable_bytes().value(), row.doc.hashable_bytes().value())
        << root.hex() << "\n"
        << cbor::diagnostic(replayed->state.value()) << "\n"
        << cbor::diagnostic(row.doc.value());
    EXPECT_EQ(replayed->last_hash, row.prev_edit.value_or(root)) << root.hex();
  }
  auto trash = db.list_trash();
  ASSERT_TRUE(trash);
  for (const auto& entry : trash.value()) {
    auto replayed = replay_root(store, entry.root);
    ASSERT_TRUE(replayed) << entry.root.hex();
    EXPECT_TRUE(replayed->deleted) << entry.root.hex();
  }
}

TEST(StoreOverSqlite, ConcurrentEditsOfOneRootFormOneChain) {
  ScratchDir dir;
  OpenStore s(dir.ds());
  ASSERT_TRUE(s.store);
  const Hash root = add_note(*s.store, "start");
  constexpr int kThreads = 6;
  constexpr int kEdits = 8;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEdits; ++i) {
        auto out = edit(*s.store, by(root),
                        set_field(("f" + std::to_string(t)).c_str(), cbor::Value::integer(i)),
                        kAliceUid, std::nullopt);
        EXPECT_TRUE(out) << (out ? "" : out.error().display());
      }
    });
  }
  for (auto& w : writers) w.join();

  auto log = s.db->log_for_root(root);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u + kThreads * kEdits);
  // One chain: no two entries continue the same predecessor.
  std::set<Hash> predecessors;
  for (const auto& entry : log.value()) {
    if (entry.prev) {
      EXPECT_TRUE(predecessors.insert(*entry.prev).second) << entry.hash.hex();
    }
  }
  expect_rows_match_their_logs(*s.store, *s.db);
  auto row = s.db->get_document(root);
  ASSERT_TRUE(row && row.value());
  for (int t = 0; t < kThreads; ++t) {
    const cbor::Value* last = row.value()->doc.get("f" + std::to_string(t));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->as_integer(), kEdits - 1);
  }
}

TEST(StoreOverSqlite, TypeChangeRemovesTheOldRenderedRow) {
  ScratchDir dir;
  OpenStore s(dir.ds());
  ASSERT_TRUE(s.store);
  const Hash root = add_note(*s.store, "a");
  s.renderer->batches.clear();
  ASSERT_TRUE(edit(*s.store, by(root), set_field("_type", cbor::Value::text("task")), kAliceUid,
                   std::nullopt));
  ASSERT_EQ(s.renderer->batches.size(), 1u);
  const auto& ops = s.renderer->batches[0];
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(std::get<Delete>(ops[0]), (Delete{"note", root}));
  EXPECT_EQ(std::get<Upsert>(ops[1]).doc_type, "task");
}

TEST(StoreOverSqlite, PurgeRemovesTheCascadeForGoodAndBansIt) {
  ScratchDir dir;
  OpenStore s(dir.ds());
  ASSERT_TRUE(s.store);
  const Hash parent = add_note(*s.store, "parent");
  const Hash child = add_note(*s.store, "child", parent);
  const Hash other = add_note(*s.store, "other");
  auto genesis = s.db->get_log_entry(parent);
  ASSERT_TRUE(genesis && genesis.value());
  ASSERT_TRUE(edit(*s.store, by(parent), flag(false), kAliceUid, std::nullopt));

  std::vector<RenderOp> ops;
  std::vector<Hash> purged;
  ASSERT_TRUE(cascade_purge(*s.store, parent, ops, purged));
  EXPECT_THAT(purged, ::testing::UnorderedElementsAre(parent, child));
  for (const Hash& h : {parent, child}) {
    EXPECT_FALSE(s.db->get_document(h).value()) << h.hex();
    EXPECT_FALSE(s.db->get_trash(h).value()) << h.hex();
    EXPECT_TRUE(s.db->log_for_root(h).value().empty()) << h.hex();
    EXPECT_TRUE(s.db->is_banned(h).value()) << h.hex();
  }
  EXPECT_TRUE(s.db->get_document(other).value());
  EXPECT_FALSE(s.db->is_banned(other).value());

  // The ban keeps a peer from bringing the document back.
  auto again = inject(*s.store, PeerLogEntry::from_log_entry(*genesis.value()), kAliceUid);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, InjectOutcome::Kind::Rejected);
  EXPECT_EQ(again->reason, "root " + parent.hex() + " is banned on this node");

  // A second purge finds nothing, and a purge of an unknown hash only bans.
  purged.clear();
  ASSERT_TRUE(cascade_purge(*s.store, parent, ops, purged));
  EXPECT_TRUE(purged.empty());
  Hash unknown;
  ASSERT_TRUE(cascade_purge(*s.store, unknown, ops, purged));
  EXPECT_TRUE(purged.empty());
  EXPECT_TRUE(s.db->is_banned(unknown).value());
}

TEST(StoreOverSqlite, ForgetRemovesTheCascadeAndLetsAPeerBringItBack) {
  ScratchDir dir;
  OpenStore s(dir.ds());
  ASSERT_TRUE(s.store);
  const Hash parent = add_note(*s.store, "parent");
  const Hash child = add_note(*s.store, "child", parent);
  auto genesis = s.db->get_log_entry(parent);
  ASSERT_TRUE(genesis && genesis.value());

  std::vector<RenderOp> ops;
  std::vector<Hash> forgotten;
  ASSERT_TRUE(cascade_forget(*s.store, parent, ops, forgotten));
  EXPECT_THAT(forgotten, ::testing::UnorderedElementsAre(parent, child));
  EXPECT_THAT(ops, ::testing::Contains(RenderOp{Delete{"note", parent}}));
  for (const Hash& h : {parent, child}) {
    EXPECT_FALSE(s.db->get_document(h).value()) << h.hex();
    EXPECT_TRUE(s.db->log_for_root(h).value().empty()) << h.hex();
    EXPECT_FALSE(s.db->is_banned(h).value()) << h.hex();
  }

  // A peer that holds the document brings it again.
  auto again = inject(*s.store, PeerLogEntry::from_log_entry(*genesis.value()), kAliceUid);
  ASSERT_TRUE(again);
  EXPECT_NE(again->kind, InjectOutcome::Kind::Rejected) << again->reason;
  EXPECT_TRUE(s.db->get_document(parent).value());
}

// The child: edits, deletes and restores a few roots, and dies by SIGKILL
// at its `die_at`-th commit on ds.db, from inside SQLite's commit hook: the
// kill lands exactly between two committed transactions of the connection,
// wherever that is in a store operation.
int g_commits = 0;
int g_die_at = 0;

[[noreturn]] void churn_until_killed(const std::filesystem::path& path, int die_at) {
  OpenStore s(path);
  if (!s.store) _exit(2);
  g_die_at = die_at;
  sqlite3_commit_hook(s.db->connection()->db(), [](void*) -> int {
    if (++g_commits == g_die_at) raise(SIGKILL);
    return 0;
  }, nullptr);
  std::vector<Hash> roots;
  auto existing = s.db->find_documents({});
  if (!existing) _exit(3);
  for (const auto& [root, row] : existing.value()) roots.push_back(root);
  auto trashed = s.db->list_trash();
  if (!trashed) _exit(3);
  for (const auto& entry : trashed.value()) roots.push_back(entry.root);
  while (roots.size() < 3) roots.push_back(add_note(*s.store, "n"));
  for (std::int64_t i = 0; i < 1000; ++i) {
    const Hash& root = roots[static_cast<std::size_t>(i) % roots.size()];
    const bool in_trash = s.db->get_trash(root).value().has_value();
    Result<EditOutcome, StoreError> out =
        in_trash ? edit(*s.store, by(root), flag(true), kAliceUid, std::nullopt)
        : i % 4 == 1 ? edit(*s.store, by(root), flag(false), kAliceUid, std::nullopt)
                     : edit(*s.store, by(root), set_field("n", cbor::Value::integer(i)), kAliceUid,
                            std::nullopt);
    if (!out) _exit(4);
  }
  _exit(5);
}

TEST(StoreOverSqlite, KilledWriterLeavesEveryRowEqualToItsLog) {
  ScratchDir dir;
  // Commit counts that land inside every kind of operation over the rounds.
  for (const int die_at : {2, 3, 5, 6, 7, 9, 10, 11, 13, 14}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) churn_until_killed(dir.ds(), die_at);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "writer stopped by itself: " << WEXITSTATUS(status);

    OpenStore s(dir.ds());
    ASSERT_TRUE(s.store) << "die_at " << die_at;
    expect_rows_match_their_logs(*s.store, *s.db);
    if (HasFailure()) FAIL() << "die_at " << die_at;
  }
}

// A peer's cursor passes whole groups of entries that share a received_at, so
// a reply cannot carry part of one: a burst of writes must not form groups.
TEST(StoreOverSqlite, EveryStoredEntryHasAReceivedAtOfItsOwn) {
  ScratchDir dir;
  OpenStore s(dir.ds());
  ASSERT_TRUE(s.store);
  std::set<std::int64_t> received;
  constexpr int kNotes = 40;
  for (int i = 0; i < kNotes; ++i) {
    const Hash root = add_note(*s.store, "burst");
    ASSERT_TRUE(edit(*s.store, by(root), set_field("n", cbor::Value::integer(i)), kAliceUid, std::nullopt));
    const auto log = s.db->log_for_root(root);
    ASSERT_TRUE(log);
    for (const auto& entry : log.value()) received.insert(entry.received_at);
  }
  EXPECT_EQ(received.size(), 2u * kNotes);
}

// The entries of one pulled reply land in one commit: each entry whole, one
// that is refused or fails takes nothing of the others with it, and the rows
// equal their logs afterwards.
TEST(StoreOverSqlite, APulledBatchIsOneCommitAndEachEntryStaysWhole) {
  ScratchDir far_dir, near_dir;
  OpenStore far(far_dir.ds());
  ASSERT_TRUE(far.store);
  // Anyone may edit: the taking side checks an edit against the rules.
  auto open_note = [&](const char* title) {
    Document d;
    d.set("uid", cbor::Value::bytes(kAliceUid));
    d.set("title", cbor::Value::text(title));
    d.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("any")}}));
    auto h = add(*far.store, "note", d, kAliceUid);
    EXPECT_TRUE(h);
    return h ? h.value() : Hash{};
  };
  const Hash one = open_note("one");
  const Hash two = open_note("two");
  ASSERT_TRUE(edit(*far.store, by(one), set_field("title", cbor::Value::text("one+")), kAliceUid,
                   std::nullopt));
  std::vector<SyncItem> items;
  for (const Hash& root : {one, two}) {
    const auto log = far.db->log_for_root(root);
    ASSERT_TRUE(log);
    for (const auto& entry : log.value()) items.push_back(PeerLogEntry::from_log_entry(entry));
  }
  ASSERT_EQ(items.size(), 3u);  // one, its edit, two
  SyncItem forged = items[2];
  forged.data.push_back(0);  // no longer hashes to its claimed hash
  items.insert(items.begin() + 2, forged);

  auto connection = sqlite::open_plain_ds(near_dir.ds());
  ASSERT_TRUE(connection);
  int commits = 0;
  sqlite3_commit_hook(connection.value()->db(), [](void* n) { return ++*static_cast<int*>(n), 0; },
                      &commits);
  auto db = std::make_shared<sqlite::SqlitePersistence>(connection.value());
  DocumentStore near(db);
  near.render_handler = std::make_shared<FakeRenderer>();
  near.check_write_rules = false;
  // One slice however slow the machine: a reply of a few entries fits in one.
  near.intake_slice = std::chrono::hours(1);

  ::testing::internal::CaptureStderr();
  const auto outcomes = inject_pulled_entries(near, kAliceUid, items, false);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  using Kind = PulledEntryOutcome::Kind;
  std::vector<Kind> kinds;
  for (const auto& o : outcomes) kinds.push_back(o.kind);
  EXPECT_THAT(kinds, ::testing::ElementsAre(Kind::Applied, Kind::Applied, Kind::Dropped, Kind::Applied))
      << printed;
  EXPECT_EQ(commits, 1);
  expect_rows_match_their_logs(near, *db);
  EXPECT_EQ(near.persistence->get_document(one).value()->doc.get("title")->as_text(), "one+");
  // Taken within a millisecond or two, yet each has a received_at of its own.
  std::set<std::int64_t> received;
  for (const Hash& root : {one, two}) {
    const auto log = db->log_for_root(root);
    ASSERT_TRUE(log);
    for (const auto& entry : log.value()) received.insert(entry.received_at);
  }
  EXPECT_EQ(received.size(), 3u);

  // Again: every entry is known now, and still one commit.
  commits = 0;
  const auto again = inject_pulled_entries(near, kAliceUid, std::span(items).subspan(0, 2), false);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].kind, Kind::AlreadyKnown);
  EXPECT_EQ(commits, 1);
}

}  // namespace
}  // namespace velk::document
