// What one peer's entries may make this device store is bounded: the
// documents they begin and what they cost on disk, in ds.db (log, document
// rows and their indexes) and rendered.db (rendered rows) together. Every
// entry a peer sends counts against that peer, whoever it names as its
// writer, made-up identities included; past the bound its new entries are
// refused, reported as OverBound. Whatever a device of the pulling identity
// sends is not counted; any other peer's relay of the pulling identity's
// entries is.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../sqlite/fixture.h"
#include "fakes.h"
#include "refusal_bytes.h"
#include "velk/document/hex.h"
#include "velk/document/render_sqlite/rendered_connection.h"
#include "velk/document/render_sqlite/sqlite_renderer.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document {
namespace contact_bound {

using Kind = PulledEntryOutcome::Kind;

const Bytes kPeer(32, 0xc1), kOwn(32, 0xb2);

// A genesis written by `writer` (none: an identity's own, written as the
// identity it makes) of `type`, carrying `size` bytes of text.
SyncItem document_of(const std::optional<Bytes>& writer, const std::string& type, int n, std::size_t size) {
  Document d;
  d.set("_type", cbor::Value::text(type));
  if (writer) d.set("uid", cbor::Value::bytes(*writer));
  d.set("n", cbor::Value::integer(n));
  d.set("text", cbor::Value::text(std::string(size, 'x')));
  SyncItem item;
  item.data = d.hashable_bytes().value();
  item.hash = sha256_digest(item.data);
  const Bytes signer = writer ? *writer : Bytes(item.hash.bytes().begin(), item.hash.bytes().end());
  item.signatures = std::vector<Signature>{{signer, "ed25519", Bytes(64, 1), Bytes(32, 7), {}}};
  return item;
}

DatabaseKey rendered_key() {
  DatabaseKey key{};
  key.fill(0x5c);
  return key;
}

// ds.db and an encrypted rendered.db as the application opens them, the
// store over both; every signature valid.
struct Device {
  sqlite::testing::TempDir dir;
  std::shared_ptr<sqlite::SqlitePersistence> db;
  RenderedDatabase rendered;
  std::unique_ptr<DocumentStore> store;
  std::uintmax_t empty = 0;  // both files with their tables and nothing else

  explicit Device(std::uint64_t bound_bytes) {
    auto connection = sqlite::open_plain_ds(dir.path() / "ds.db");
    EXPECT_EQ(sqlite3_exec(connection.value()->db(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    db = std::make_shared<sqlite::SqlitePersistence>(connection.value());
    rendered = open_rendered_db(dir.path() / "rendered.db", rendered_key()).value();
    store = std::make_unique<DocumentStore>(db);
    store->render_handler = rendered.renderer;
    store->verifier = std::make_shared<testing::FakeVerifier>();
    store->contact_bound.bytes = bound_bytes;
    empty = on_disk();
  }

  // Both files' bytes, their write-ahead logs checkpointed into them.
  std::uintmax_t on_disk() {
    EXPECT_EQ(sqlite3_exec(db->connection()->db(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
      auto guard = rendered.connection->lock();
      EXPECT_EQ(sqlite3_exec(guard.db(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    std::error_code ec;
    return std::filesystem::file_size(dir.path() / "ds.db", ec) + std::filesystem::file_size(dir.path() / "rendered.db", ec);
  }

  // The bytes the record of refusals takes in ds.db: kept apart from the
  // bound, a share of each kind per peer.
  std::uintmax_t refusal_record() { return testing::refusal_bytes(db->connection()->db()); }

  std::vector<Kind> take(const std::vector<SyncItem>& page, const Bytes& peer = kPeer) {
    std::vector<Kind> kinds;
    for (const auto& o : inject_pulled_entries(*store, kOwn, page, false, nullptr, PulledFrom{peer, nullptr})) {
      kinds.push_back(o.kind);
    }
    return kinds;
  }
};

// What the bound lets pass beyond it: the reply that crosses it, taken
// whole, and the pages SQLite adds a few at a time. The refusals of what is
// over the bound are kept apart, in the peer's share of the refusal record.
constexpr std::uintmax_t kSlack = 256 * 1024;

// One peer offers 1,000 identities it made up (each document an identity's
// own genesis, which anyone can make for free), each with 4 documents of 4
// KiB written as that identity, one identity to a reply.
TEST(PeerBound, MadeUpIdentitiesCountAgainstThePeerThatSentThem) {
  constexpr std::uint64_t kBound = std::uint64_t{2} << 20;
  Device device(kBound);
  std::size_t stored = 0, over = 0;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; ++i) {
    const SyncItem identity = document_of(std::nullopt, "identity", i, 64);
    const Bytes made_up(identity.hash.bytes().begin(), identity.hash.bytes().end());
    std::vector<SyncItem> reply{identity};
    for (int n = 0; n < 4; ++n) reply.push_back(document_of(made_up, "note", n, 4096));
    for (Kind kind : device.take(reply)) {
      stored += kind == Kind::Applied;
      over += kind == Kind::OverBound;
    }
  }
  (void)::testing::internal::GetCapturedStderr();
  const std::uintmax_t grown = device.on_disk() - device.empty, refusals = device.refusal_record();
  std::printf("1,000 made-up identities of one peer, 5,000 entries, bound %ju bytes: %zu stored, %zu over the bound, "
              "ds.db and rendered.db grew %ju bytes, %ju of them the refusals of what was over the bound\n",
              static_cast<std::uintmax_t>(kBound), stored, over, grown, refusals);
  EXPECT_GT(over, 0u);
  EXPECT_LE(grown - refusals, kBound + kSlack);
  const auto used = device.db->contact_usage(kPeer).value();
  EXPECT_GE(used.bytes, kBound);
}

// A contact sends entries of 15 kB of a type without a schema, one to a
// reply: what they cost on disk (the log, the document row whose JSON
// writes the text again, the rendered row) stays within the bound.
TEST(PeerBound, LargeEntriesAreBoundedByWhatTheyCostOnDisk) {
  constexpr std::uint64_t kBound = std::uint64_t{4} << 20;
  Device device(kBound);
  std::size_t stored = 0;
  ::testing::internal::CaptureStderr();
  for (int n = 0;; ++n) {
    const Kind kind = device.take({document_of(kPeer, "blob", n, 15000)}).front();
    if (kind == Kind::OverBound) break;
    ASSERT_EQ(kind, Kind::Applied);
    ++stored;
    ASSERT_LT(n, 10000) << "never over the bound";
  }
  (void)::testing::internal::GetCapturedStderr();
  const std::uintmax_t grown = device.on_disk() - device.empty, refusals = device.refusal_record();
  std::printf("entries of 15 kB from one contact, bound %ju bytes: %zu stored, ds.db and rendered.db grew %ju bytes "
              "(%ju the refusal record)\n",
              static_cast<std::uintmax_t>(kBound), stored, grown, refusals);
  EXPECT_LE(grown - refusals, kBound + kSlack);
  EXPECT_GE(grown, kBound / 2);  // the bound is on what is stored, not far below it
}

struct ProcessDied {};

// A reply's charge to ds.db lands in the commit of its entries: a process
// that dies right after a slice's commit, before its renders, has charged
// the peer for every document that slice kept, and for what ds.db grew
// (only those renders go uncharged). Offered again, what was kept charges
// nothing more, and the rest is charged as it is kept. Each entry is a
// slice of its own (as on a loaded machine) and larger than a page, so
// what it adds to ds.db is whole pages of its own.
TEST(PeerBound, AReplyIsChargedInTheCommitThatStoresIt) {
  Device device(std::uint64_t{256} << 20);
  device.store->intake_slice = std::chrono::milliseconds(0);
  std::vector<SyncItem> reply;
  for (int n = 0; n < 20; ++n) reply.push_back(document_of(kPeer, "blob", n, 10000));
  device.store->commit_order->before_render = [] { throw ProcessDied{}; };
  EXPECT_THROW(device.take(reply), ProcessDied);
  device.store->commit_order->before_render = nullptr;
  std::uint64_t kept = 0;
  for (const auto& item : reply) kept += device.db->get_log_entry(item.hash).value().has_value();
  const auto used = device.db->contact_usage(kPeer).value();
  ASSERT_EQ(kept, 1u);  // the first slice's commit
  EXPECT_EQ(used.documents, kept);
  EXPECT_GE(used.bytes, kept * 10000);  // the text's pages, in the log and again in the document row

  ::testing::internal::CaptureStderr();
  const auto again = device.take(reply);
  EXPECT_EQ(device.take(reply), std::vector<Kind>(20, Kind::AlreadyKnown));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(static_cast<std::uint64_t>(std::count(again.begin(), again.end(), Kind::AlreadyKnown)), kept);
  const auto after = device.db->contact_usage(kPeer).value();
  EXPECT_EQ(after.documents, 20u);
  EXPECT_GE(after.bytes, used.bytes + 19 * 10000);
}

// The count of documents too. Whatever a peer sends counts, the pulling
// identity's own entries included; a device of the pulling identity is not
// counted at all; another peer is not held back by the first.
TEST(PeerBound, TheCountOfDocumentsIsBoundedPerPeerAndADeviceIsFree) {
  DocumentStore store(std::make_shared<testing::FakePersistence>());
  store.verifier = std::make_shared<testing::FakeVerifier>();
  store.contact_bound.documents = 3;
  const Bytes other_peer(32, 0xc2), stranger(32, 0x5a);
  std::vector<SyncItem> page;
  for (int n = 0; n < 2; ++n) page.push_back(document_of(kPeer, "note", n, 10));
  for (int n = 0; n < 3; ++n) page.push_back(document_of(stranger, "note", n, 10));  // through the same peer
  for (int n = 0; n < 5; ++n) page.push_back(document_of(kOwn, "note", n, 10));
  const auto take = [&](const std::vector<SyncItem>& items, const Bytes& peer) {
    std::vector<Kind> kinds;
    for (const auto& o : inject_pulled_entries(store, kOwn, items, false, nullptr, PulledFrom{peer, nullptr})) {
      kinds.push_back(o.kind);
    }
    return kinds;
  };
  ::testing::internal::CaptureStderr();
  const auto outcomes = inject_pulled_entries(store, kOwn, page, false, nullptr, PulledFrom{kPeer, nullptr});
  const std::vector<Kind> others = take({document_of(stranger, "note", 9, 10)}, other_peer);
  const std::vector<Kind> own_device = take({document_of(stranger, "note", 10, 10), document_of(stranger, "note", 11, 10),
                                             document_of(stranger, "note", 12, 10), document_of(stranger, "note", 13, 10)},
                                            kOwn);
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<Kind> kinds;
  for (const auto& o : outcomes) kinds.push_back(o.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Applied, Kind::Applied, Kind::Applied, Kind::OverBound, Kind::OverBound,
                                      Kind::OverBound, Kind::OverBound, Kind::OverBound, Kind::OverBound,
                                      Kind::OverBound}));
  EXPECT_EQ(outcomes[3].uid, kPeer);
  EXPECT_EQ(others, std::vector<Kind>{Kind::Applied});
  EXPECT_EQ(own_device, std::vector<Kind>(4, Kind::Applied));
  EXPECT_NE(err.find("[sync] inject rejected: peer " + hex_encode(kPeer) + " is over its store bound (3 documents, " +
                     std::to_string(store.contact_bound.bytes) + " bytes on disk) (peer " + hex_encode(kPeer).substr(0, 8) +
                     "..)\n"),
            std::string::npos)
      << err;
}

}  // namespace contact_bound
}  // namespace velk::document
