// What a peer relays of the pulling identity's own documents is charged to
// that peer like anything else: the log keeps what the rule passes over (a
// removed device's entries after its removal, which every device logs and
// no replay counts), so the writer's name proves nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../sqlite/fixture.h"
#include "fakes.h"
#include "passes_over_removed.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document {
namespace own_identity_bound {

using Kind = PulledEntryOutcome::Kind;

const Bytes kPeer(32, 0xc1), kOwn(32, 0xb2), kStranger(32, 0x5e);

using testing::PassesOverRemoved;

SyncItem signed_item(const Document& d, const Bytes& uid) {
  SyncItem item;
  item.data = d.hashable_bytes().value();
  item.hash = sha256_digest(item.data);
  item.signatures = std::vector<Signature>{{uid, "ed25519", Bytes(64, 1), Bytes(32, 7), {}}};
  return item;
}

// The genesis of a ruled root written by `writer`.
SyncItem ruled_genesis(const Bytes& writer) {
  Document d;
  d.set("_type", cbor::Value::text("ruled"));
  d.set("uid", cbor::Value::bytes(writer));
  d.set("time", cbor::Value::integer(1000));
  d.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
  return signed_item(d, writer);
}

// An edit of `root` by `writer` the rule passes over, carrying `size` bytes.
SyncItem removed_edit(const Hash& root, const Bytes& writer, int n, std::size_t size) {
  Document e;
  e.set("root", cbor::Value::bytes(Bytes(root.bytes().begin(), root.bytes().end())));
  e.set("prev", cbor::Value::bytes(Bytes(root.bytes().begin(), root.bytes().end())));
  e.set("uid", cbor::Value::bytes(writer));
  e.set("time", cbor::Value::integer(2000 + n));
  e.set("removed", cbor::Value::boolean(true));
  e.set("update", cbor::Value::map(
                      {{cbor::Value::text("$set"),
                        cbor::Value::map({{cbor::Value::text("text"), cbor::Value::text(std::string(size, 'x'))}})}}));
  return signed_item(e, writer);
}

// A peer relays 300 edits of 10 kB, 50 to a reply, of a ruled root its rule
// passes over: once as the pulling identity's own root (a removed device's
// entries), once as a stranger's. ds.db's growth stays within the peer's
// bound of 1 MiB either way.
TEST(OwnIdentityBound, EntriesTheOwnRulePassesOverCountAgainstThePeer) {
  constexpr std::uint64_t kBound = std::uint64_t{1} << 20, kSlack = 256 * 1024;
  for (const Bytes& writer : {kStranger, kOwn}) {
    SCOPED_TRACE(writer == kOwn ? "the pulling identity's own root" : "a stranger's root");
    sqlite::testing::TempDir dir;
    auto db = std::make_shared<sqlite::SqlitePersistence>(sqlite::open_plain_ds(dir.path() / "ds.db").value());
    DocumentStore store(db);
    store.render_handler = std::make_shared<testing::FakeRenderer>();
    store.verifier = std::make_shared<testing::FakeVerifier>();  // every signature valid
    store.contact_bound.bytes = kBound;
    store.intake_slice = std::chrono::hours(1);
    store.set_log_rule("ruled", std::make_shared<PassesOverRemoved>());
    const SyncItem genesis = ruled_genesis(writer);
    // The root itself comes from a device of its writer's identity.
    ASSERT_EQ(inject_pulled_entries(store, kOwn, std::span(&genesis, 1), false, nullptr, PulledFrom{writer, nullptr})
                  .front()
                  .kind,
              Kind::Applied);
    const std::uint64_t before = db->bytes_in_use().value();
    std::size_t applied = 0, over = 0;
    ::testing::internal::CaptureStderr();
    for (int page = 0; page < 6; ++page) {
      std::vector<SyncItem> reply;
      for (int n = 0; n < 50; ++n) reply.push_back(removed_edit(genesis.hash, writer, page * 50 + n, 10000));
      for (const auto& o : inject_pulled_entries(store, kOwn, reply, false, nullptr, PulledFrom{kPeer, nullptr})) {
        applied += o.kind == Kind::Applied;
        over += o.kind == Kind::OverBound;
      }
    }
    (void)::testing::internal::GetCapturedStderr();
    const std::uint64_t grown = db->bytes_in_use().value() - before;
    const auto used = db->contact_usage(kPeer).value();
    std::printf("%s: %zu of 300 entries stored, %zu over the bound, ds.db grew %ju bytes, the peer charged %ju\n",
                writer == kOwn ? "own root" : "stranger's root", applied, over, static_cast<std::uintmax_t>(grown),
                static_cast<std::uintmax_t>(used.bytes));
    EXPECT_LE(grown, kBound + kSlack);
  }
}

}  // namespace own_identity_bound
}  // namespace velk::document
