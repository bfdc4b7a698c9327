// How a device takes the identity document's entries: two devices that hold
// the same entries end with the same signers whatever order the entries
// reached them in, and an entry whose place in the history could differ
// between devices is refused.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cbor_text.h"
#include "fake_core.h"
#include "identity_log_fixture.h"
#include "rendered_fixture.h"
#include "velk/dashboard/listener_threads.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/document.h"
#include "velk/document/hooks.h"
#include "velk/document/editing/update.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/apply_envelope.h"
#include "velk/document/store_ops/inject.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace velk::dashboard::testing {
namespace {

using namespace std::chrono_literals;

// The claim the store makes for an edit of `root` dated `time`.
cbor::Value edit_claim(const document::Hash& root, std::int64_t time) {
  auto claim = document::signing_payload(document::Intent::edit(root, time));
  EXPECT_TRUE(claim.ok());
  return cbor::Value::bytes(claim.ok() ? claim.value() : Bytes{});
}

// What the verify responder answers for a signature of `signer` on an edit
// of `root` made at `made`, on the device that holds `log`.
cbor::Value verdict(const IdentityLog& log, std::uint8_t signer, const document::Hash& root, std::int64_t made) {
  auto sink = std::make_shared<FakeCoreSink>();
  auto client = sdk::RpcClient::create(sink);
  auto clock = std::make_shared<sdk::ManualClock>(true);
  std::atomic<bool> running{true};
  DashboardContext ctx;
  ctx.rendered = log.rendered;
  ctx.services = log.services;
  ctx.mirror.run_mirror = [](const DashboardContext&) {};
  auto shared = std::make_shared<const DashboardContext>(std::move(ctx));
  std::thread thread([&] { run_identity_verify(shared, client, ListenerControl{clock, [&] { return running.load(); }}); });
  cbor::Value out = cbor::Value::text("no answer");
  if (auto sub = sink->next("signals")) {
    cbor::Map m;
    m.emplace_back(t("id"), cbor::Value::integer(1));
    m.emplace_back(t("uid"), cbor::Value::bytes(log.uid));
    m.emplace_back(t("hash"), cbor::Value::bytes(cbor::ByteString(32, 3)));
    m.emplace_back(t("sign"), cbor::Value::bytes(cbor::ByteString(64, 4)));
    m.emplace_back(t("signerId"), cbor::Value::bytes(signer_id(signer)));
    m.emplace_back(t("claim"), edit_claim(root, made));
    client->dispatch_frame(reply_frame(
        "sig", *sub, cbor::Value::array({t("identity.verify.request"), cbor::Value::map(std::move(m))})));
    // The responder may first ask the core to check the raw signature
    // (answered valid), however long it takes to get there; then it answers.
    while (auto sent = sink->next_of({"identity.verifyRaw", "identity.verify.response"})) {
      if (sent->find("op")->as_text() == "identity.verifyRaw") {
        client->dispatch_frame(reply_frame("ack", *sent, cbor::Value::boolean(true)));
        continue;
      }
      out = sent->find("args")->as_array()[1];
      break;
    }
  }
  running = false;
  client->drop_pending();
  thread.join();
  return out;
}

// Signer 01 removes signer 02 at 4000; signer 02 removes 01, not having
// heard (5000), or dating it back (3000). A device that takes 02's removal
// before 01's, and one that takes them the other way round, end with the
// same signers, and answer the same for a signature 01 makes later: the
// verify responder must not refuse for good an identity entry the history
// could still count. 01, listed first, stays whatever time 02 writes.
TEST(IdentityEntryIntake, MutualRemovalsEndTheSameWhicheverArrivesFirst) {
  for (const std::int64_t removes_01_at : {5000, 3000}) {
    SCOPED_TRACE(removes_01_at);
    IdentityLog first_02(1000, {signer_element(1), signer_element(2)});
    IdentityLog first_01(1000, {signer_element(1), signer_element(2)});
    // Each keeps nothing of the other: neither had written anything.
    const std::vector<std::pair<std::string, cbor::Value>> keeps_nothing = {{kKeptEntries, cbor::Value::array({})}};
    const auto removes_02 = first_01.edit(4000, 1, remove_signer(2), keeps_nothing);
    const auto removes_01 = first_01.edit(removes_01_at, 2, remove_signer(1), keeps_nothing);

    first_02.take(removes_01);
    first_02.take(removes_02);

    first_01.take(removes_02);
    // What this device's responder answers for 02's signature on its removal of 01.
    const cbor::Value answer = verdict(first_01, 2, first_01.root, removes_01_at);
    EXPECT_NE(answer, cbor::Value::boolean(false)) << "02's removal of 01 was refused for good";
    if (answer != cbor::Value::boolean(false)) first_01.take(removes_01);
    EXPECT_EQ(first_02.listed(), first_01.listed());

    // A signature 01 makes at 6000 on another of the identity's documents.
    const document::Hash other = document::sha256_digest(Bytes{7});
    // 01 is a signer on both devices, 02 is removed.
    EXPECT_EQ(first_02.listed(), signer_ids({1}));
    EXPECT_EQ(verdict(first_02, 1, other, 6000), cbor::Value::boolean(true));
    EXPECT_EQ(verdict(first_01, 1, other, 6000), cbor::Value::boolean(true));
    EXPECT_EQ(verdict(first_02, 2, other, 6000), cbor::Value::boolean(false));
    EXPECT_EQ(verdict(first_01, 2, other, 6000), cbor::Value::boolean(false));
  }
}

// An entry of `log`'s identity by `signer` at `time` whose prev is `prev`,
// with the update given (a restore names the tombstone as its prev).
document::SyncItem entry_after(const IdentityLog& log, const document::Hash& prev, std::int64_t time,
                               std::uint8_t signer, cbor::Value update) {
  document::Document envelope;
  envelope.set("root", cbor::Value::bytes(log.uid));
  envelope.set("prev", cbor::Value::bytes(Bytes(prev.bytes().begin(), prev.bytes().end())));
  envelope.set("uid", cbor::Value::bytes(log.uid));
  envelope.set("time", cbor::Value::integer(time));
  envelope.set("_type", cbor::Value::text("identity"));
  envelope.set("update", std::move(update));
  document::SyncItem item;
  item.data = envelope.hashable_bytes().value();
  item.hash = document::sha256_digest(item.data);
  item.signatures = std::vector<document::Signature>{{log.uid, "ed25519", Bytes(64, 9), signer_id(signer), std::nullopt}};
  return item;
}

cbor::Value flag_update(bool restore) {
  document::Update u;
  (restore ? u.is_restore : u.is_delete) = true;
  return u.to_cbor();
}

// Rule 4: once 02 is removed, none of its entries of the identity document
// counts unless the removal kept it; "a genesis or any edit, delete,
// restore". 01 removes 02 at 4000 and deletes the identity document at
// 5000; 02 restores it with an entry dated 3000 (before its removal, so the
// verify responder checks it with 02's key and it passes). The restore goes
// through apply_restore, which never asks the log rule: the document comes
// back. The log rule itself passes the restore over, so the next entry that
// replays the root deletes it again; until then, and on a device that took
// the restore before the deletion, the devices differ.
TEST(IdentityEntryIntake, ARemovedSignersRestoreOfTheIdentityDocumentDoesNotCount) {
  IdentityLog log(1000, {signer_element(1), signer_element(2)});
  const auto removal = log.edit(4000, 1, remove_signer(2), {{kKeptEntries, cbor::Value::array({})}});
  log.take(removal);
  const auto deletion = entry_after(log, removal.hash, 5000, 1, flag_update(false));
  log.take(deletion);
  ASSERT_FALSE(log.store->persistence->get_document(log.root).value()) << "the deletion did not delete";
  // The responder would check 02's claim dated 3000 with its key.
  EXPECT_EQ(verdict(log, 2, log.root, 3000), cbor::Value::boolean(true));

  const auto restore = entry_after(log, deletion.hash, 3000, 2, flag_update(true));
  auto outcome = document::inject(*log.store, restore, log.uid);
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  EXPECT_TRUE(log.history().passed_over.contains(restore.hash)) << "the log rule counts the restore";
  EXPECT_FALSE(log.store->persistence->get_document(log.root).value())
      << "a removed signer's restore brought the identity document back";
}

// Entries of the identity document are placed in its history by their
// signed time. One without a usable time would be placed by the time each
// device received it, so devices would end differently: it is refused for
// good, whether it comes from a peer or is written here.
TEST(IdentityEntryIntake, AnIdentityEntryWithoutAUsableTimeIsRefused) {
  const std::vector<std::pair<const char*, std::optional<cbor::Integer>>> times = {
      {"no time", std::nullopt},
      {"zero", 0},
      {"negative", -5},
      {"beyond the range of times", static_cast<cbor::Integer>(std::numeric_limits<std::int64_t>::max()) + 1},
  };
  for (const auto& [what, time] : times) {
    SCOPED_TRACE(what);
    IdentityLog log(1000, {signer_element(1), signer_element(2)});
    document::Document envelope;
    envelope.set("root", cbor::Value::bytes(log.uid));
    envelope.set("prev", cbor::Value::bytes(log.uid));
    envelope.set("uid", cbor::Value::bytes(log.uid));
    if (time) envelope.set("time", cbor::Value::integer(*time));
    envelope.set("_type", cbor::Value::text("identity"));
    envelope.set("update", remove_signer(2));
    document::SyncItem removal;
    removal.data = envelope.hashable_bytes().value();
    removal.hash = document::sha256_digest(removal.data);
    removal.signatures = std::vector<document::Signature>{{log.uid, "ed25519", Bytes(64, 9), signer_id(1), std::nullopt}};

    auto outcome = document::inject(*log.store, removal, log.uid);
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome.value().kind, document::InjectOutcome::Kind::Rejected);
    EXPECT_TRUE(outcome.value().for_good);
    EXPECT_EQ(log.listed(), signer_ids({1, 2}));
    EXPECT_FALSE(log.store->persistence->get_log_entry(removal.hash).value());
  }

  // A local write dated 0 or beyond the range is not written either.
  IdentityLog log(1000, {signer_element(1), signer_element(2)});
  const document::EditFilter by_uid{document::FilterPredicate::eq("hash", cbor::Value::bytes(log.uid))};
  for (const std::uint64_t time : {std::uint64_t{0}, std::uint64_t{1} << 63}) {
    SCOPED_TRACE(time);
    auto edited = document::edit(*log.store, by_uid, document::parse_update(retitle("Ann 2")).value(), log.uid, time);
    EXPECT_FALSE(edited.ok());
  }
  EXPECT_EQ(log.store->persistence->log_for_root(log.root).value().size(), 1u);
}

// A device whose signer was removed, and that has heard of it, cannot edit
// or delete the identity document here either: the entry would not count
// on any device, and here it would count until the next replay.
TEST(IdentityEntryIntake, ARemovedSignersLocalIdentityEditIsNotWritten) {
  IdentityLog log(1000, {signer_element(1), signer_element(2)});
  log.take(log.edit(2000, 1, remove_signer(2), {{kKeptEntries, cbor::Value::array({})}}));
  const document::EditFilter by_uid{document::FilterPredicate::eq("hash", cbor::Value::bytes(log.uid))};
  const auto entries = [&] { return log.store->persistence->log_for_root(log.root).value().size(); };

  log.store->signer = std::make_shared<SignsAsSigner>(2);
  for (const char* update : {"add a signer", "delete"}) {
    SCOPED_TRACE(update);
    document::Update u = std::string(update) == "delete" ? document::parse_update(flag_update(false)).value()
                                                         : document::parse_update(add_signer(7)).value();
    EXPECT_FALSE(document::edit(*log.store, by_uid, u, log.uid, std::uint64_t{1500}).ok());
    EXPECT_EQ(entries(), 2u);
  }
  EXPECT_EQ(log.listed(), signer_ids({1}));

  // The signer that counts still edits.
  log.store->signer = std::make_shared<SignsAsSigner>(1);
  auto edited = document::edit(*log.store, by_uid, document::parse_update(add_signer(7)).value(), log.uid,
                               std::uint64_t{3000});
  ASSERT_TRUE(edited.ok()) << edited.error().display();
  EXPECT_EQ(log.listed(), signer_ids({1, 7}));
}

}  // namespace
}  // namespace velk::dashboard::testing
