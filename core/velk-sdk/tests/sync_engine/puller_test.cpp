#include "velk/sdk/sync_engine/puller.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "puller_fixture.h"
#include "velk/document/editing/filter.h"
#include "velk/document/editing/update.h"
#include "velk/document/hash.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"
#include "velk/sdk/sync/sync_items.h"
#include "velk/sdk/sync_engine/sync_engine.h"

namespace velk::sdk {
namespace {

using namespace testing;
using document::Hash;


TEST(BatchCursor, AdvancesOverWholeGroupsAndStopsBeforeAHeldOne) {
  struct Case { const char* name; int64_t since; std::vector<int64_t> cursors; int held_at; int64_t want; };
  const std::vector<Case> cases = {
      {"no hold", 0, {3, 5, 7}, -1, 7},
      {"middle held", 0, {3, 5, 7}, 1, 3},
      {"first of a group held", 10, {5, 5, 7}, 0, 10},
      {"second of a group held", 0, {3, 5, 5}, 2, 3},
      {"last lower than earlier", 0, {9, 4}, -1, 4},
      {"empty", 10, {}, -1, 10},
  };
  for (const auto& c : cases) {
    BatchCursor cursor(c.since);
    for (std::size_t i = 0; i < c.cursors.size(); ++i) {
      cursor.see(c.cursors[i]);
      if (static_cast<int>(i) == c.held_at) cursor.held = true;
    }
    EXPECT_EQ(cursor.result(), c.want) << c.name;
  }
}

TEST_F(Puller, TriggersDuringARunGiveExactlyOneMoreRun) {
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(peer->wait_requests(1));  // run 1 waits in its discover
  node.engine->trigger_pull(node.uid);
  node.engine->trigger_pull(node.uid);
  node.engine->spawn_pull(client->label());
  node.engine->trigger_pull(Bytes(32, 0x42));  // no session of that identity
  peer->open();
  ASSERT_TRUE(node.wait_runs(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(peer->requests().size(), 2u);
  EXPECT_EQ(node.runs.size(), 2u);
  auto sessions = node.engine->lock_sessions();
  EXPECT_FALSE(sessions->at(client->label()).running);
}

TEST_F(Puller, DiscoverCursorStaysInTheSessionOnly) {
  const auto batch = std::vector<sync::LogEntry>{entry(3), entry(5, false), entry(7)};
  peer->answer = [batch](const std::string& op, const cbor::Value&) {
    return op == "document.discover" ? sync::encode_sync_items(batch) : A({});
  };
  peer->open();
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(1));
  EXPECT_TRUE(node.runs[0]);  // two entries applied, one dropped
  // While the reply was stored, the next page was already asked for from 7,
  // where it ends; the dropped entry held the cursor at 3, so that answer
  // goes unused and the run ends.
  ASSERT_TRUE(peer->wait_requests(2));
  EXPECT_EQ(discover_since(0), 0);
  EXPECT_EQ(discover_since(1), 7);

  // The same key opened again keeps its cursor (3: the group before the
  // dropped entry); after a close it starts from 0 again.
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(2));
  ASSERT_TRUE(peer->wait_requests(4));
  EXPECT_EQ(discover_since(2), 3);
  node.engine->close_session(client->label());
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(3));
  ASSERT_TRUE(peer->wait_requests(6));
  EXPECT_EQ(discover_since(4), 0);
  EXPECT_EQ(peer->requests().size(), 6u);
}

TEST_F(Puller, FailedPullEndsTheRootLoopButStillFlushesAndReports) {
  const std::vector<sync::LogEntry> first{entry(40)};
  const Hash r1 = first[0].hash, r2 = Hash(std::array<uint8_t, 32>{2}), r3 = Hash(std::array<uint8_t, 32>{3});
  node.roots = {r1, r2, r3};
  peer->answer = [first, r1](const std::string& op, const cbor::Value& args) -> cbor::Value {
    if (op != "document.pull") return A({});
    const auto root = Hash::from_bytes(args.as_array()[0].as_bytes()).value();
    if (root == r1) return sync::encode_sync_items(first);
    return T("boom");
  };
  peer->open();
  ::testing::internal::CaptureStderr();
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(node.runs[0]);
  const auto requests = peer->requests();
  // discover; r1, and r1 again from the cursor its reply moved to (this
  // peer answers the same entry, known by then); r2; r3 waits for the next run.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].second, A({hv_of(r1), I(40)}));
  EXPECT_EQ(requests[3].second, A({hv_of(r2), I(0)}));
  EXPECT_EQ(node.engine->progress().get(node.uid, r1, client->label()), 40);
  EXPECT_EQ(node.engine->progress().get(node.uid, r2, client->label()), 0);
  EXPECT_NE(err.find("[sync] pull " + r2.hex().substr(0, 12) + " failed: rpc error 500: boom\n"),
            std::string::npos) << err;
}

// A peer that answers in pieces, as one whose replies must fit a frame: the
// run asks again while a reply moves its cursor, and so takes everything.
TEST_F(Puller, RepliesInPiecesAreAllTakenInOneRun) {
  std::vector<sync::LogEntry> log;
  for (int64_t at = 10; at <= 70; at += 10) log.push_back(entry(at));
  const Hash root = log[0].hash;
  node.roots = {root};
  auto after = [log](const cbor::Value& since) {
    std::vector<sync::LogEntry> piece;
    for (const auto& e : log) {
      if (*e.received_at > since.as_integer() && piece.size() < 2) piece.push_back(e);
    }
    return sync::encode_sync_items(piece);
  };
  peer->answer = [after](const std::string& op, const cbor::Value& args) {
    return after(args.as_array()[op == "document.discover" ? 0 : 1]);
  };
  peer->open();
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(1));
  EXPECT_TRUE(node.runs[0]);
  for (const auto& e : log) EXPECT_TRUE(node.store->persistence->get_log_entry(e.hash).value());
  // Discover from 0, 20, 40, 60, 70 (empty); the root from 0 .. 70 likewise.
  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 10u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(requests[i].first, "document.discover");
  EXPECT_EQ(discover_since(4), 70);
  EXPECT_EQ(requests[9].second, A({hv_of(root), I(70)}));
  EXPECT_EQ(node.engine->progress().get(node.uid, root, client->label()), 70);
  auto sessions = node.engine->lock_sessions();
  EXPECT_EQ(sessions->at(client->label()).last_discover, 70);
}

// Holds each signature check until the peer has seen `requests` requests.
class WaitingVerifier final : public document::SignatureVerifier {
 public:
  WaitingVerifier(ScriptedPeer& peer, std::size_t requests) : peer_(peer), requests_(requests) {}
  document::VerifyOutcome verify(std::span<const std::uint8_t>, const Hash&, const document::Signature&,
                                 std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    if (!peer_.wait_requests(requests_)) waited_in_vain = true;
    return document::VerifyOutcome::Valid;
  }
  std::atomic<bool> waited_in_vain = false;

 private:
  ScriptedPeer& peer_;
  std::size_t requests_;
};

// The peer works on the next page while this one is checked and stored.
TEST_F(Puller, TheNextPageIsAskedForWhileThisOneIsStored) {
  const std::vector<sync::LogEntry> log{signed_by(entry(10), author.uid), signed_by(entry(20), author.uid),
                                        signed_by(entry(30), author.uid)};
  peer->answer = discovers(log, 2);
  auto verifier = std::make_shared<WaitingVerifier>(*peer, 2);
  node.store->verifier = verifier;
  peer->open();
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(1));
  EXPECT_FALSE(verifier->waited_in_vain) << "the page from 20 was asked for only after the first was stored";
  // 0 (10, 20), 20 (30) asked ahead and used, 30 (empty) asked ahead and used.
  ASSERT_EQ(peer->requests().size(), 3u);
  EXPECT_EQ(discover_since(1), 20);
  EXPECT_EQ(discover_since(2), 30);
  for (const auto& e : log) EXPECT_TRUE(node.store->persistence->get_log_entry(e.hash).value());
}

// Counts the signature checks it is asked for; every signer is valid.
class CountingVerifier final : public document::SignatureVerifier {
 public:
  document::VerifyOutcome verify(std::span<const std::uint8_t>, const Hash&, const document::Signature&,
                                 std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    ++asked;
    return document::VerifyOutcome::Valid;
  }
  std::atomic<int> asked = 0;
};

// A peer offering back, a page at a time, what this node already has: once a
// page turns out all known, the pages after it are not checked ahead.
TEST_F(Puller, PagesOfKnownEntriesAreNotCheckedAhead) {
  std::vector<sync::LogEntry> log;
  for (int64_t at = 10; at <= 60; at += 10) log.push_back(signed_by(entry(at), author.uid));
  for (const auto& e : log) {
    ASSERT_EQ(document::inject_pulled_entry(*node.store, node.uid, e).kind,
              document::PulledEntryOutcome::Kind::Applied);
  }
  peer->answer = discovers(log, 1);
  auto verifier = std::make_shared<CountingVerifier>();
  node.store->verifier = verifier;
  peer->open();
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(1));
  EXPECT_FALSE(node.runs[0]);
  EXPECT_EQ(peer->requests().size(), 7u);  // 10 … 60, then the empty page
  // Only the page asked ahead before the first known page was stored.
  EXPECT_LE(verifier->asked.load(), 1);
}

// Knows every signer but those of one identity.
class PartialVerifier final : public document::SignatureVerifier {
 public:
  explicit PartialVerifier(Bytes unknown) : unknown_(std::move(unknown)) {}
  document::VerifyOutcome verify(std::span<const std::uint8_t> uid, const Hash&,
                                 const document::Signature&, std::span<const std::uint8_t>,
                                 std::span<const std::uint8_t>) override {
    return Bytes(uid.begin(), uid.end()) == unknown_ ? document::VerifyOutcome::Unknown
                                                     : document::VerifyOutcome::Valid;
  }

 private:
  Bytes unknown_;
};

TEST_F(Puller, UnknownSignerStopsTheTreeUntilACleanPull) {
  const Bytes stranger(32, 0x5a);
  node.store->verifier = std::make_shared<PartialVerifier>(stranger);
  const auto e1 = signed_by(entry(10), author.uid);
  const auto e2 = signed_by(entry_by(stranger, 20), stranger);
  const auto e3 = signed_by(entry(30), author.uid);
  const Hash root = e1.hash;
  node.roots = {root};
  // Shared with the peer's answers, which a page asked ahead may still be
  // computing when the test ends.
  struct Reply {
    std::mutex lock;
    std::vector<sync::LogEntry> entries;
  };
  auto reply = std::make_shared<Reply>();
  reply->entries = {e1, e2, e3};
  peer->answer = [reply](const std::string& op, const cbor::Value&) -> cbor::Value {
    std::lock_guard lock(reply->lock);
    return op == "document.pull" ? sync::encode_sync_items(reply->entries) : A({});
  };
  peer->open();
  ::testing::internal::CaptureStderr();
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(1));
  const std::string err = ::testing::internal::GetCapturedStderr();

  const sync::SyncStopReport want{node.uid, client->label(), stranger, Bytes{7}, root};
  ASSERT_EQ(node.errors, std::vector<sync::SyncStopReport>{want});
  ASSERT_EQ(node.stops.size(), 1u);
  EXPECT_EQ(node.stops[0], std::vector<sync::SyncStopReport>{want});
  EXPECT_NE(err.find("[sync] tree " + root.hex().substr(0, 12) + " stopped at "), std::string::npos) << err;
  auto& db = *node.store->persistence;
  EXPECT_TRUE(db.get_log_entry(e1.hash).value());
  EXPECT_FALSE(db.get_log_entry(e3.hash).value());  // after the stop: not injected
  EXPECT_EQ(node.engine->progress().get(node.uid, root, client->label()), 10);

  {
    std::lock_guard lock(reply->lock);
    reply->entries = {e3};
  }
  node.engine->trigger_pull(node.uid);
  ASSERT_TRUE(node.wait_runs(2));
  ASSERT_EQ(node.stops.size(), 2u);
  EXPECT_TRUE(node.stops[1].empty());  // a clean pull of the root clears its stop
  EXPECT_EQ(node.engine->progress().get(node.uid, root, client->label()), 30);
}

// Refuses every signature of one identity, and every signature that names
// the forger's key as its signer, as the core refuses a forgery.
class ForgeryVerifier final : public document::SignatureVerifier {
 public:
  explicit ForgeryVerifier(Bytes forger) : forger_(std::move(forger)) {}
  document::VerifyOutcome verify(std::span<const std::uint8_t> uid, const Hash&, const document::Signature& signature,
                                 std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    return Bytes(uid.begin(), uid.end()) == forger_ || signature.signer_id == forger_ ? document::VerifyOutcome::Invalid
                                                                                      : document::VerifyOutcome::Valid;
  }

 private:
  Bytes forger_;
};

// A refused entry (a forged signature, an edit of a root refused
// so) is skipped: the cursor passes it, and every entry after it, in this
// page and the next ones, arrives in the same run.
TEST_F(Puller, AForgedEntryInTheMiddleOfAPageHoldsNothingBehindIt) {
  const Bytes forger(32, 0xf0);
  node.store->verifier = std::make_shared<ForgeryVerifier>(forger);
  const auto forged = signed_by(entry_by(forger, 20), forger);
  // The author's edit of the forged entry's document.
  auto update = document::parse_update(M({{"$set", M({{"title", T("edited")}})}}));
  ASSERT_TRUE(update.ok());
  ASSERT_TRUE(document::edit(*author.store, document::EditFilter{document::FilterPredicate::eq("hash", hv_of(forged.hash))},
                             update.value(), author.uid, std::nullopt)
                  .ok());
  sync::LogEntry edit_of_forged;
  const auto forged_log = author.store->persistence->log_for_root(forged.hash);
  ASSERT_TRUE(forged_log.ok());
  for (const auto& e : forged_log.value()) {
    if (e.prev) edit_of_forged = sync::LogEntry::from_log_entry(e);
  }
  edit_of_forged.received_at = 25;
  const std::vector<sync::LogEntry> log{signed_by(entry(10), author.uid), forged,
                                        signed_by(edit_of_forged, author.uid), signed_by(entry(30), author.uid),
                                        signed_by(entry(40), author.uid), signed_by(entry(50), author.uid)};
  // Pages of three, as a peer whose replies must fit a frame.
  peer->answer = discovers(log, 3);
  peer->open();
  ::testing::internal::CaptureStderr();
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(1));
  const std::string err = ::testing::internal::GetCapturedStderr();

  auto& db = *node.store->persistence;
  for (std::size_t i : {0u, 3u, 4u, 5u}) EXPECT_TRUE(db.get_log_entry(log[i].hash).value()) << i;
  EXPECT_FALSE(db.get_log_entry(forged.hash).value());
  EXPECT_FALSE(db.get_log_entry(edit_of_forged.hash).value());
  EXPECT_NE(err.find("[sync] inject rejected: invalid signature (peer "), std::string::npos) << err;
  EXPECT_NE(err.find("[sync] inject rejected: edit references refused root " + forged.hash.hex()), std::string::npos)
      << err;
  {
    auto sessions = node.engine->lock_sessions();
    EXPECT_EQ(sessions->at(client->label()).last_discover, 50);
  }
  EXPECT_TRUE(db.is_refused(forged.hash).value());  // so its root's later edits are refused too
}

// Knows each late signer only once its introducing entry is stored, as a
// device's signer becomes known with the identity document's edit that
// lists it.
class LearningVerifier final : public document::SignatureVerifier {
 public:
  LearningVerifier(document::DocumentStore& store, std::map<Bytes, Hash> introduced_by)
      : store_(store), introduced_by_(std::move(introduced_by)) {}
  document::VerifyOutcome verify(std::span<const std::uint8_t> uid, const Hash&, const document::Signature&,
                                 std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    auto it = introduced_by_.find(Bytes(uid.begin(), uid.end()));
    if (it == introduced_by_.end()) return document::VerifyOutcome::Valid;
    auto known = store_.persistence->get_log_entry(it->second);
    return known && known.value() ? document::VerifyOutcome::Valid : document::VerifyOutcome::Unknown;
  }

 private:
  document::DocumentStore& store_;
  std::map<Bytes, Hash> introduced_by_;
};

// A page's signatures are checked before any of it is stored; a signer that
// becomes known through an earlier entry of the same page is known for the
// entries after it, as when they are taken one by one. In the discover phase
// and in a root's pull.
TEST_F(Puller, ASignerIntroducedEarlierInThePageIsKnownForTheEntriesAfterIt) {
  const Bytes laptop(32, 0xd0), phone(32, 0xd1);
  const auto first = signed_by(entry(10), author.uid);
  const auto second = signed_by(entry(40), author.uid);
  node.store->verifier = std::make_shared<LearningVerifier>(
      *node.store, std::map<Bytes, Hash>{{laptop, first.hash}, {phone, second.hash}});
  const std::vector<sync::LogEntry> discovered{first, signed_by(entry_by(laptop, 20), laptop), signed_by(entry(30), author.uid)};
  // The phone's edit of the second document, in that document's pull.
  auto update = document::parse_update(M({{"$set", M({{"title", T("by phone")}})}}));
  ASSERT_TRUE(update.ok());
  ASSERT_TRUE(document::edit(*author.store, document::EditFilter{document::FilterPredicate::eq("hash", hv_of(second.hash))},
                             update.value(), author.uid, std::nullopt)
                  .ok());
  std::vector<sync::LogEntry> pulled{second};
  const auto second_log = author.store->persistence->log_for_root(second.hash);
  ASSERT_TRUE(second_log.ok());
  for (const auto& e : second_log.value()) {
    if (e.prev) pulled.push_back(signed_by(sync::LogEntry::from_log_entry(e), phone));
  }
  ASSERT_EQ(pulled.size(), 2u);
  pulled[1].received_at = 50;
  node.roots = {second.hash};
  peer->answer = [discovered, pulled](const std::string& op, const cbor::Value&) {
    return sync::encode_sync_items(op == "document.discover" ? discovered : pulled);
  };
  peer->open();
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(1));
  auto& db = *node.store->persistence;
  for (const auto& e : discovered) EXPECT_TRUE(db.get_log_entry(e.hash).value());
  for (const auto& e : pulled) EXPECT_TRUE(db.get_log_entry(e.hash).value());
  EXPECT_TRUE(node.errors.empty());
  EXPECT_EQ(node.engine->progress().get(node.uid, second.hash, client->label()), 50);
}

// An entry found by discover whose signer is unknown because its identity's
// document has not come yet (a contact just added): that document (its root
// is the identity's uid) is pulled at once, and the entry is taken after it
// rather than passed for good.
TEST_F(Puller, AnUnknownSignersIdentityDocumentIsPulledBeforeItsWorkIsPassed) {
  const auto identity = signed_by(entry(5), author.uid);
  const Bytes contact(identity.hash.bytes().begin(), identity.hash.bytes().end());
  node.store->verifier =
      std::make_shared<LearningVerifier>(*node.store, std::map<Bytes, Hash>{{contact, identity.hash}});
  const std::vector<sync::LogEntry> discovered{signed_by(entry_by(contact, 20), contact), signed_by(entry(30), author.uid)};
  peer->answer = [discovered, identity](const std::string& op, const cbor::Value& args) {
    if (op == "document.discover") return sync::encode_sync_items(discovered);
    const bool identity_root = args.as_array()[0] == hv_of(identity.hash);
    return sync::encode_sync_items(identity_root ? std::vector<sync::LogEntry>{identity} : std::vector<sync::LogEntry>{});
  };
  peer->open();
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(1));
  auto& db = *node.store->persistence;
  EXPECT_TRUE(db.get_log_entry(identity.hash).value());
  for (const auto& e : discovered) EXPECT_TRUE(db.get_log_entry(e.hash).value());
  EXPECT_TRUE(node.errors.empty());
  {
    auto sessions = node.engine->lock_sessions();
    EXPECT_EQ(sessions->at(client->label()).last_discover, 30);
  }
}

// Knows the signers of the listed identities only.
class ListedVerifier final : public document::SignatureVerifier {
 public:
  explicit ListedVerifier(std::set<Bytes> known) : known_(std::move(known)) {}
  document::VerifyOutcome verify(std::span<const std::uint8_t> uid, const Hash&, const document::Signature&,
                                 std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    return known_.count(Bytes(uid.begin(), uid.end())) != 0 ? document::VerifyOutcome::Valid
                                                            : document::VerifyOutcome::Unknown;
  }

 private:
  std::set<Bytes> known_;
};

// A discover page signed by made-up identities makes the puller fetch those
// identities' documents to learn their signers. For identities that are
// neither this node's own nor its contacts a run makes only a few such
// requests, however the peer keeps moving their cursors, and no cursor is
// kept for a root this node does not hold.
TEST_F(Puller, PullsToLearnStrangersSignersAreFewAndLeaveNoCursor) {
  node.store->verifier = std::make_shared<ListedVerifier>(std::set<Bytes>{author.uid});
  const auto known = signed_by(entry(1), author.uid);
  ASSERT_EQ(document::inject_pulled_entry(*node.store, node.uid, known).kind,
            document::PulledEntryOutcome::Kind::Applied);
  std::vector<sync::LogEntry> page;
  std::vector<Bytes> strangers;
  for (uint8_t i = 0; i < 10; ++i) {
    strangers.emplace_back(32, static_cast<uint8_t>(0x60 + i));
    page.push_back(signed_by(entry_by(strangers.back(), 10 + i), strangers.back()));
  }
  // Every pull is answered with an entry this node has, one step further on.
  peer->answer = [page, known](const std::string& op, const cbor::Value& args) {
    if (op == "document.discover") {
      return sync::encode_sync_items(args.as_array()[0].as_integer() == 0 ? page : std::vector<sync::LogEntry>{});
    }
    auto again = known;
    again.received_at = static_cast<int64_t>(args.as_array()[1].as_integer()) + 1;
    return sync::encode_sync_items(std::vector<sync::LogEntry>{again});
  };
  peer->open(100000);
  ::testing::internal::CaptureStderr();
  node.engine->open_session(node.uid, client);
  const bool ended = node.wait_runs(1);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  std::size_t pulls = 0;
  for (const auto& [op, args] : peer->requests()) pulls += op == "document.pull" ? 1 : 0;
  EXPECT_LE(pulls, 16u);
  for (const auto& uid : strangers) {
    EXPECT_EQ(node.engine->progress().get(node.uid, *Hash::from_bytes(uid), client->label()), 0) << hex_encode(uid);
  }
  std::fprintf(stderr, "a discover page naming %zu made-up identities: %zu pull requests in the run\n",
               strangers.size(), pulls);
}

// A run that stops many trees hands the list of stopped trees on once, and
// the list holds at most kMaxStoppedTrees; the stops are signalled once for
// the run, with their count (as many as the checks one peer may fail in a
// run let it make).
TEST_F(Puller, ManyStoppedTreesAreListedOnceARunAndBounded) {
  const Bytes stranger(32, 0x5a);
  node.store->verifier = std::make_shared<ListedVerifier>(std::set<Bytes>{author.uid});
  constexpr std::size_t kTrees = 1500;
  for (std::size_t i = 0; i < kTrees; ++i) {
    std::array<std::uint8_t, 32> b{};
    b[0] = static_cast<uint8_t>(i >> 8);
    b[1] = static_cast<uint8_t>(i);
    b[2] = 0x77;
    node.roots.push_back(Hash(b));
  }
  const auto unknown = signed_by(entry_by(stranger, 10), stranger);
  peer->answer = [unknown](const std::string& op, const cbor::Value&) {
    return sync::encode_sync_items(op == "document.pull" ? std::vector<sync::LogEntry>{unknown}
                                                         : std::vector<sync::LogEntry>{});
  };
  peer->open(100000);
  ::testing::internal::CaptureStderr();
  node.engine->open_session(node.uid, client);
  // 1,500 pulls: seconds on a quiet machine, over two minutes with every
  // core busy (each pull crosses threads several times).
  const bool ended = node.wait_runs(1, std::chrono::minutes(8));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  std::lock_guard lock(node.mutex);
  ASSERT_EQ(node.errors.size(), 1u);
  EXPECT_GT(node.errors[0].count, sync::kMaxStoppedTrees);
  EXPECT_LE(node.errors[0].count, document::kFailedChecksPerRun);
  ASSERT_EQ(node.stops.size(), 1u);
  EXPECT_EQ(node.stops[0].size(), sync::kMaxStoppedTrees);
  std::size_t reports = 0;
  for (const auto& list : node.stops) reports += list.size();
  std::fprintf(stderr, "%zu stopped trees: %zu lists handed on, %zu reports in them, %zu sync.error (%zu stops)\n",
               kTrees, node.stops.size(), reports, node.errors.size(), node.errors[0].count);
}

// A peer's log that grows during a test: discover answers what it holds
// after the cursor, in order.
struct GrowingLog {
  std::mutex mutex;
  std::vector<sync::LogEntry> entries;
  void add(sync::LogEntry e) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(e));
  }
  cbor::Value after(int64_t since) {
    std::lock_guard lock(mutex);
    std::vector<sync::LogEntry> out;
    for (const auto& e : entries) {
      if (*e.received_at > since) out.push_back(e);
    }
    return sync::encode_sync_items(out);
  }
};

// The author's entries of `store` for `root` after its genesis (its edits).
std::vector<sync::LogEntry> edits_of(document::DocumentStore& store, const Hash& root) {
  std::vector<sync::LogEntry> out;
  const auto log = store.persistence->log_for_root(root);
  for (const auto& e : log.value()) {
    if (e.prev) out.push_back(sync::LogEntry::from_log_entry(e));
  }
  return out;
}

bool set_title(document::DocumentStore& store, const Hash& root, const Bytes& uid, const std::string& title) {
  auto update = document::parse_update(M({{"$set", M({{"title", T(title)}})}}));
  return update.ok() &&
         document::edit(store, document::EditFilter{document::FilterPredicate::eq("hash", hv_of(root))}, update.value(),
                        uid, std::nullopt)
             .ok();
}

// A forged copy of a genesis (the entry hash does not cover signatures) is
// refused; the genuine edit and child that come with it are refused too,
// without holding the cursor. When the genuine genesis comes later, they are
// fetched again and stored.
TEST_F(Puller, AForgedGenesisBlocksNeitherTheGenuineOneNorItsEditAndChild) {
  const Bytes forger(32, 0xf0);
  node.store->verifier = std::make_shared<ForgeryVerifier>(forger);
  document::Document g;
  g.set("uid", cbor::Value::bytes(author.uid));
  g.set("title", T("parent"));
  g.set("write", M({{"*", T("any")}, {"$child", M({{"note", M({{"$create", T("any")}, {"*", T("any")}})}})}}));
  const auto parent = document::add(*author.store, "note", g, author.uid);
  ASSERT_TRUE(parent.ok()) << parent.error().display();
  auto genesis = sync::LogEntry::from_log_entry(author.store->persistence->get_log_entry(parent.value()).value().value());
  genesis.received_at = 40;
  ASSERT_TRUE(set_title(*author.store, genesis.hash, author.uid, "edited"));
  auto edit = edits_of(*author.store, genesis.hash).at(0);
  edit.received_at = 20;
  document::Document c;
  c.set("uid", cbor::Value::bytes(author.uid));
  c.set("title", T("child"));
  c.set("parent", hv_of(genesis.hash));
  const auto added = document::add(*author.store, "note", c, author.uid);
  ASSERT_TRUE(added.ok()) << added.error().display();
  const Hash child_hash = added.value();
  auto child = sync::LogEntry::from_log_entry(author.store->persistence->get_log_entry(child_hash).value().value());
  child.received_at = 30;
  auto forged = genesis;
  forged.received_at = 10;

  auto log = std::make_shared<GrowingLog>();
  // The forger's copy names the author as its signer: its one signature fails.
  forged.signatures = std::vector<document::Signature>{{author.uid, "ed25519", Bytes(64, 1), forger, {}}};
  log->add(forged);
  log->add(signed_by(edit, author.uid));
  log->add(signed_by(child, author.uid));
  peer->answer = [log](const std::string& op, const cbor::Value& args) {
    return op == "document.discover" ? log->after(args.as_array()[0].as_integer()) : sync::encode_sync_items({});
  };
  peer->open();
  ::testing::internal::CaptureStderr();
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(1));
  auto& db = *node.store->persistence;
  for (const Hash& h : {genesis.hash, edit.hash, child.hash}) EXPECT_FALSE(db.get_log_entry(h).value());
  {
    auto sessions = node.engine->lock_sessions();
    EXPECT_EQ(sessions->at(client->label()).last_discover, 30);  // nothing held it
  }

  // The genuine genesis, from the same peer later.
  log->add(signed_by(genesis, author.uid));
  node.engine->trigger_pull(node.uid);
  ASSERT_TRUE(node.wait_runs(3));  // the run that took it, and the one that started over
  (void)::testing::internal::GetCapturedStderr();
  for (const Hash& h : {genesis.hash, edit.hash, child.hash}) EXPECT_TRUE(db.get_log_entry(h).value()) << h.hex();
  EXPECT_EQ(db.get_document(genesis.hash).value()->doc.get("title")->as_text(), "edited");
  EXPECT_FALSE(db.is_refused(genesis.hash).value());
}

// Answers for `removed` (a device's signer) as the owner's devices do while
// it is removed: its signatures are refused until the identity edit that
// adds it back is stored.
class RemovedSignerVerifier final : public document::SignatureVerifier {
 public:
  RemovedSignerVerifier(document::DocumentStore& store, Bytes removed, Hash added_back_by)
      : store_(store), removed_(std::move(removed)), added_back_by_(added_back_by) {}
  document::VerifyOutcome verify(std::span<const std::uint8_t>, const Hash&, const document::Signature& entry,
                                 std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    if (entry.signer_id != removed_) return document::VerifyOutcome::Valid;
    auto known = store_.persistence->get_log_entry(added_back_by_);
    return known && known.value() ? document::VerifyOutcome::Valid : document::VerifyOutcome::Invalid;
  }

 private:
  document::DocumentStore& store_;
  Bytes removed_;
  Hash added_back_by_;
};

// One page: the identity edit that adds device D back, D's new document, the
// owner's edit of it. Their signatures are checked before any is stored, so
// D's document and the edit are refused; the identity edit lifts the
// refusals, and they are fetched again and stored. The page goes into the
// store in slices of `slice` (a loaded machine makes a slice hold fewer
// entries): wherever a slice ends, the refusals are lifted.
void signer_added_back(Puller& t, std::chrono::milliseconds slice) {
  auto& author = t.author;
  auto& node = t.node;
  // The identity: its document's hash is its uid, which its signatures carry.
  document::Document id;
  id.set("uid", cbor::Value::bytes(author.uid));
  id.set("write", M({{"*", T("any")}}));
  const Hash identity_root = document::add(*author.store, "identity", id, author.uid).value();
  const auto identity_genesis = signed_by(
      sync::LogEntry::from_log_entry(author.store->persistence->get_log_entry(identity_root).value().value()),
      author.uid);
  const Bytes identity(identity_genesis.hash.bytes().begin(), identity_genesis.hash.bytes().end());
  const Bytes owner_device(32, 0xd0), device(32, 0xd1);
  const auto as = [&](sync::LogEntry e, const Bytes& signer, int64_t received_at) {
    e.signatures = std::vector<document::Signature>{{identity, "ed25519", Bytes(64, 1), signer, {}}};
    e.received_at = received_at;
    return e;
  };
  // Every entry of the page names the identity as its writer.
  ASSERT_TRUE(set_title(*author.store, identity_genesis.hash, identity, "D is back"));
  const auto add_back = as(edits_of(*author.store, identity_genesis.hash).at(0), owner_device, 10);
  const auto by_device = as(t.entry_by(identity, 20), device, 20);
  ASSERT_TRUE(set_title(*author.store, by_device.hash, identity, "seen by the owner"));
  const auto owner_edit = as(edits_of(*author.store, by_device.hash).at(0), owner_device, 30);

  ASSERT_EQ(document::inject_pulled_entry(*node.store, node.uid, identity_genesis).kind,
            document::PulledEntryOutcome::Kind::Applied);
  node.store->verifier = std::make_shared<RemovedSignerVerifier>(*node.store, device, add_back.hash);
  node.store->intake_slice = slice;
  const std::vector<sync::LogEntry> page{add_back, by_device, owner_edit};
  t.peer->answer = discovers(page);
  t.peer->open();
  ::testing::internal::CaptureStderr();
  node.engine->open_session(node.uid, t.client);
  const bool started_over = node.wait_runs(2);  // the page, then the run that started over
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started_over);
  auto& db = *node.store->persistence;
  for (const auto& e : page) EXPECT_TRUE(db.get_log_entry(e.hash).value()) << *e.received_at;
  EXPECT_EQ(db.get_document(by_device.hash).value()->doc.get("title")->as_text(), "seen by the owner");
}

TEST_F(Puller, ASignerAddedBackGetsItsWorkBack) { signer_added_back(*this, std::chrono::minutes(1)); }

TEST_F(Puller, ASignerAddedBackGetsItsWorkBackWhenEachEntryIsASliceOfItsOwn) {
  signer_added_back(*this, std::chrono::milliseconds(0));
}

// Cursors as a file on disk holds them: what the last flush wrote. A store
// made again over the same disk (a restart) starts from that.
struct ProgressDisk {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, int64_t> cursors;
  int start_overs = 0;
  bool died = false;
  bool wait_died() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return died; });
  }
  int64_t cursor(const std::string& key) {
    std::lock_guard lock(mutex);
    return cursors.count(key) ? cursors.at(key) : 0;
  }
};

// With `die_at_flush` set, its next flush plays a process killed as it
// flushes: nothing is written, and the run goes no further. With
// `flush_fails`, flushes write nothing and say so (a locked or full disk).
class DiskProgress final : public sync::SyncProgressStore {
 public:
  explicit DiskProgress(std::shared_ptr<ProgressDisk> disk) : disk_(std::move(disk)) {
    std::lock_guard lock(disk_->mutex);
    cursors_ = disk_->cursors;
  }
  std::atomic<bool> die_at_flush{false};
  std::atomic<bool> flush_fails{false};
  int64_t get(const Bytes& uid, const Hash& root, std::string_view peer) override {
    std::lock_guard lock(disk_->mutex);
    const auto it = cursors_.find(sync::progress_key(uid, root, peer));
    return it == cursors_.end() ? 0 : it->second;
  }
  void set(const Bytes& uid, const Hash& root, std::string_view peer, int64_t cursor) override {
    std::lock_guard lock(disk_->mutex);
    cursors_[sync::progress_key(uid, root, peer)] = cursor;
  }
  void start_over(const sync::PeerFilter& of_peer) override {
    std::lock_guard lock(disk_->mutex);
    for (auto& [key, cursor] : cursors_) {
      if (!of_peer || of_peer(sync::progress_key_peer(key))) cursor = 0;
    }
    ++disk_->start_overs;
  }
  bool flush() override {
    std::lock_guard lock(disk_->mutex);
    if (die_at_flush) {
      disk_->died = true;
      disk_->cv.notify_all();
      throw std::runtime_error("killed at flush");
    }
    if (flush_fails) return false;
    disk_->cursors = cursors_;
    return true;
  }

 private:
  std::shared_ptr<ProgressDisk> disk_;
  std::map<std::string, int64_t> cursors_;
};

// As above, through the pull of the identity's root, whose stored cursor
// passed D's refused work before D was added back; the process is killed
// after the add-back's commit lifted the refusals, before the run flushed
// its cursors started over. Started again over the same files, it fetches
// D's work again.
TEST_F(Puller, WorkOfASignerAddedBackIsFetchedAfterARestartThatCutTheRunShort) {
  document::Document id;
  id.set("uid", cbor::Value::bytes(author.uid));
  id.set("write", M({{"*", T("any")}}));
  const Hash identity_root = document::add(*author.store, "identity", id, author.uid).value();
  const auto identity_genesis = signed_by(
      sync::LogEntry::from_log_entry(author.store->persistence->get_log_entry(identity_root).value().value()),
      author.uid);
  const Bytes identity(identity_root.bytes().begin(), identity_root.bytes().end());
  const Bytes owner_device(32, 0xd0), device(32, 0xd1);
  const auto as = [&](sync::LogEntry e, const Bytes& signer, int64_t received_at) {
    e.signatures = std::vector<document::Signature>{{identity, "ed25519", Bytes(64, 1), signer, {}}};
    e.received_at = received_at;
    return e;
  };
  const auto by_device = as(entry_by(identity, 20), device, 20);
  ASSERT_TRUE(set_title(*author.store, by_device.hash, identity, "seen by the owner"));
  const auto owner_edit = as(edits_of(*author.store, by_device.hash).at(0), owner_device, 30);
  ASSERT_TRUE(set_title(*author.store, identity_root, identity, "D is back"));
  const auto add_back = as(edits_of(*author.store, identity_root).at(0), owner_device, 40);

  auto log = std::make_shared<GrowingLog>();
  log->add(by_device);
  log->add(owner_edit);
  peer->answer = [log](const std::string& op, const cbor::Value& args) {
    return op == "document.pull" ? log->after(args.as_array()[1].as_integer()) : sync::encode_sync_items({});
  };
  peer->open();
  const auto start = [&](const std::shared_ptr<DiskProgress>& progress, bool keep_db) {
    auto n = std::make_unique<SyncNode>(0xb1, "restarted", NodeStart{keep_db, progress});
    n->store->verifier = std::make_shared<RemovedSignerVerifier>(*n->store, device, add_back.hash);
    n->roots = {identity_root};
    return n;
  };
  auto disk = std::make_shared<ProgressDisk>();
  auto progress = std::make_shared<DiskProgress>(disk);
  auto first = start(progress, false);
  const std::string cursor_key = sync::progress_key(first->uid, identity_root, client->label());
  ASSERT_EQ(document::inject_pulled_entry(*first->store, first->uid, identity_genesis).kind,
            document::PulledEntryOutcome::Kind::Applied);
  ::testing::internal::CaptureStderr();
  first->engine->open_session(first->uid, client);
  ASSERT_TRUE(first->wait_runs(1));
  EXPECT_EQ(disk->cursor(cursor_key), 30);  // D's work refused and passed
  for (const auto& e : {by_device, owner_edit}) EXPECT_FALSE(first->store->persistence->get_log_entry(e.hash).value());

  log->add(add_back);
  progress->die_at_flush = true;
  first->engine->trigger_pull(first->uid);
  ASSERT_TRUE(disk->wait_died());
  EXPECT_TRUE(first->store->persistence->get_log_entry(add_back.hash).value());
  first.reset();

  auto again = start(std::make_shared<DiskProgress>(disk), true);
  again->engine->open_session(again->uid, client);
  ASSERT_TRUE(again->wait_runs(1));
  (void)::testing::internal::GetCapturedStderr();
  auto& db = *again->store->persistence;
  for (const auto& e : {by_device, owner_edit}) ASSERT_TRUE(db.get_log_entry(e.hash).value()) << *e.received_at;
  EXPECT_EQ(db.get_document(by_device.hash).value()->doc.get("title")->as_text(), "seen by the owner");
}

// `count` made-up entries, none of which any peer has, refused waiting for
// a made-up root and lifted as it is stored.
void lift_made_up(document::PersistenceBackend& db, int count, std::uint8_t salt) {
  const Hash waited = document::sha256_digest(Bytes{salt});
  const auto done = db.atomically([&]() -> Result<std::monostate, document::StoreError> {
    for (int i = 0; i < count; ++i) {
      const Bytes seed{salt, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x99};
      if (auto kept = db.record_refused(document::Refusal{document::sha256_digest(seed), Hash(), waited, {}, false, false}); !kept) {
        return err(document::StoreError(std::move(kept).error()));
      }
    }
    if (auto lifted = db.lift_refusals(waited); !lifted) return err(document::StoreError(std::move(lifted).error()));
    return std::monostate{};
  });
  ASSERT_TRUE(done.ok()) << done.error().display();
}

// More lifted than ds.db keeps by name leaves a mark that there were more:
// after a restart it starts every cursor over once, and then no more.
TEST_F(Puller, LiftedPastTheBoundStartsOverOnceAfterARestart) {
  {
    SyncNode first(0xb2, "overflowed");
    lift_made_up(*first.store->persistence, static_cast<int>(document::PersistenceBackend::kRefetchKept), 1);
    lift_made_up(*first.store->persistence, 3, 2);
  }
  auto disk = std::make_shared<ProgressDisk>();
  SyncNode again(0xb2, "overflowed", NodeStart{true, std::make_shared<DiskProgress>(disk)});
  peer->open();
  again.engine->open_session(again.uid, client);
  ASSERT_TRUE(again.wait_runs(2));  // the run that started over asked for one more
  again.engine->trigger_pull(again.uid);
  ASSERT_TRUE(again.wait_runs(3));
  EXPECT_EQ(again.store->persistence->refetch_wanted().value().through, 0);  // forgotten once started over
  std::lock_guard lock(disk->mutex);
  EXPECT_EQ(disk->start_overs, 1);
}

// The records of what to fetch again are forgotten only once the cursors
// started over are written. While writes fail they stay, and the process
// does not start over for them again and again.
TEST_F(Puller, RefetchRecordsStayUntilTheCursorsStartedOverAreWritten) {
  const Hash root = document::sha256_digest(Bytes{0x42});
  const std::string cursor_key = sync::progress_key(Bytes(32, 0xb3), root, client->label());
  auto disk = std::make_shared<ProgressDisk>();
  disk->cursors[cursor_key] = 50;
  auto progress = std::make_shared<DiskProgress>(disk);
  progress->flush_fails = true;
  SyncNode n(0xb3, "unwritten", NodeStart{false, progress});
  lift_made_up(*n.store->persistence, 1, 3);
  peer->open();
  ::testing::internal::CaptureStderr();
  n.engine->open_session(n.uid, client);
  ASSERT_TRUE(n.wait_runs(2));  // the run that started over asked for one more
  EXPECT_NE(n.store->persistence->refetch_wanted().value().through, 0);
  EXPECT_EQ(disk->cursor(cursor_key), 50);

  progress->flush_fails = false;
  n.engine->trigger_pull(n.uid);
  ASSERT_TRUE(n.wait_runs(3));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(n.store->persistence->refetch_wanted().value().through, 0);
  EXPECT_EQ(disk->cursor(cursor_key), 0);
  std::lock_guard lock(disk->mutex);
  EXPECT_EQ(disk->start_overs, 1);
}

// A contact past the store's bound: its new entries are refused and passed,
// and the refusal shows in the sync status (the stopped list) and in the
// reports.
TEST_F(Puller, AContactOverItsBoundShowsInTheSyncStatusAndHoldsNoCursor) {
  node.store->contact_bound.documents = 1;
  const std::vector<sync::LogEntry> discovered{signed_by(entry(10), author.uid), signed_by(entry(20), author.uid),
                                               signed_by(entry(30), author.uid)};
  peer->answer = discovers(discovered);
  peer->open();
  ::testing::internal::CaptureStderr();
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  auto& db = *node.store->persistence;
  EXPECT_TRUE(db.get_log_entry(discovered[0].hash).value());
  EXPECT_FALSE(db.get_log_entry(discovered[2].hash).value());
  {
    auto sessions = node.engine->lock_sessions();
    EXPECT_EQ(sessions->at(client->label()).last_discover, 30);
  }
  // One stop for the contact, however many of its entries were refused.
  const auto stopped = node.engine->stopped();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].why, sync::SyncStopReport::Why::OverBound);
  EXPECT_EQ(stopped[0].uid, author.uid);
  EXPECT_EQ(stopped[0].root, Hash::from_bytes(author.uid));
  std::lock_guard lock(node.mutex);
  ASSERT_EQ(node.errors.size(), 1u);  // once for the run: both refusals
  EXPECT_EQ(node.errors[0].count, 2u);
  EXPECT_NE(err.find("is over its store bound — its new entries are refused"), std::string::npos) << err;
}

// A contact over its bound is filed under its identity document's root (its
// uid), which the node pulls for every identity document it holds; that
// pull, with nothing refused, leaves the stop in the sync status while the
// contact is still full.
TEST_F(Puller, AContactOverItsBoundStaysInTheSyncStatusWhenItsIdentityRootIsPulled) {
  node.store->contact_bound.documents = 1;
  const std::vector<sync::LogEntry> discovered{signed_by(entry(10), author.uid), signed_by(entry(20), author.uid)};
  node.roots = {Hash::from_bytes(author.uid).value()};  // the contact's identity document, held here
  peer->answer = discovers(discovered);  // the identity root: nothing new
  peer->open();
  ::testing::internal::CaptureStderr();
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(1));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(node.store->persistence->get_log_entry(discovered[1].hash).value());  // refused over the bound
  const auto stopped = node.engine->stopped();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].why, sync::SyncStopReport::Why::OverBound);
}

// What the store holds against a contact's bound besides its charge (growth
// a full disk left owed, or set aside for renders still to be charged)
// refuses its entries as the charge would: the sync status keeps it in view
// while it is held, and drops it once it no longer is.
struct HeldAgainstTheBound : Puller {
  using Hold = std::function<void(document::DocumentStore::Reservations&, const Bytes&, std::uint64_t)>;
  void TestBody() override {}

  void pull_with(const Hold& hold) {
    const Bytes contact = author.uid;
    node.store->contact_bound.bytes = 1 << 30;
    const std::uint64_t charged = node.store->persistence->contact_usage(contact).value().bytes;
    const auto held = [&](std::uint64_t bytes) {
      std::lock_guard lock(node.store->reservations->mutex);
      hold(*node.store->reservations, contact, bytes);
    };
    held(node.store->contact_bound.bytes - charged);
    const std::vector<sync::LogEntry> discovered{signed_by(entry(10), contact)};
    node.roots = {Hash::from_bytes(contact).value()};  // the contact's identity document, held here
    peer->answer = discovers(discovered);
    peer->open();
    ::testing::internal::CaptureStderr();
    node.engine->open_session(node.uid, client);
    const bool ran = node.wait_runs(1);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ran);
    EXPECT_FALSE(node.store->persistence->get_log_entry(discovered[0].hash).value()) << "not refused over the bound";
    const auto stopped = node.engine->stopped();
    ASSERT_EQ(stopped.size(), 1u) << "refused, yet not shown full";
    EXPECT_EQ(stopped[0].why, sync::SyncStopReport::Why::OverBound);

    // Released: the next pull, with nothing refused, clears the stop. A
    // debt that a commit of the pull charged is charge by now: given back.
    held(0);
    const std::uint64_t now = node.store->persistence->contact_usage(contact).value().bytes;
    ASSERT_TRUE(node.store->persistence->refund_contact_usage(contact, now - std::min(now, charged)));
    node.engine->trigger_pull(node.uid);
    ASSERT_TRUE(node.wait_runs(2));
    EXPECT_TRUE(node.engine->stopped().empty()) << "shown full, yet nothing holds it at its bound";
  }
};

TEST(PullerBound, AContactFullByWhatIsHeldAgainstItsBoundStaysInTheSyncStatus) {
  using Reservations = document::DocumentStore::Reservations;
  const Hash other_root(std::array<uint8_t, 32>{9});
  const std::pair<const char*, HeldAgainstTheBound::Hold> cases[] = {
      {"owed", [](Reservations& r, const Bytes& peer, std::uint64_t bytes) { r.owed[peer].bytes = bytes; }},
      {"owed, carried by a charge under way",
       [](Reservations& r, const Bytes& peer, std::uint64_t bytes) { r.owed[peer].carried = bytes; }},
      {"set aside for a merge",
       [&](Reservations& r, const Bytes& peer, std::uint64_t bytes) { r.by_root[other_root] = {peer, bytes}; }},
      {"held for a render left for later",
       [&](Reservations& r, const Bytes& peer, std::uint64_t bytes) { r.held_for_later[other_root] = {peer, bytes}; }},
  };
  for (const auto& [name, hold] : cases) {
    SCOPED_TRACE(name);
    HeldAgainstTheBound().pull_with(hold);
  }
}

// An entry found by discover whose signer stays unknown (its identity's
// document has not listed it yet) is passed; once that document's edit that
// lists the signer is stored, the entry is fetched again and stored.
TEST_F(Puller, AnEntryPassedForAnUnknownSignerComesBackWhenItsIdentityListsTheSigner) {
  const auto identity_genesis = signed_by(entry(1), author.uid);
  const Bytes contact(identity_genesis.hash.bytes().begin(), identity_genesis.hash.bytes().end());
  ASSERT_EQ(document::inject_pulled_entry(*node.store, node.uid, identity_genesis).kind,
            document::PulledEntryOutcome::Kind::Applied);
  ASSERT_TRUE(set_title(*author.store, identity_genesis.hash, author.uid, "signer listed"));
  auto listing = signed_by(edits_of(*author.store, identity_genesis.hash).at(0), author.uid);
  listing.received_at = 30;
  const auto work = signed_by(entry_by(contact, 20), contact);
  node.store->verifier =
      std::make_shared<LearningVerifier>(*node.store, std::map<Bytes, Hash>{{contact, listing.hash}});
  node.roots = {identity_genesis.hash};
  auto listed = std::make_shared<std::atomic<bool>>(false);
  peer->answer = [work, listing, listed](const std::string& op, const cbor::Value& args) {
    const int64_t since = args.as_array()[op == "document.discover" ? 0 : 1].as_integer();
    std::vector<sync::LogEntry> out;
    if (op == "document.discover" && *work.received_at > since) out.push_back(work);
    if (op == "document.pull" && *listed && *listing.received_at > since) out.push_back(listing);
    return sync::encode_sync_items(out);
  };
  peer->open();
  ::testing::internal::CaptureStderr();
  node.engine->open_session(node.uid, client);
  ASSERT_TRUE(node.wait_runs(1));
  auto& db = *node.store->persistence;
  EXPECT_FALSE(db.get_log_entry(work.hash).value());
  {
    auto sessions = node.engine->lock_sessions();
    EXPECT_EQ(sessions->at(client->label()).last_discover, 20);  // passed
  }
  *listed = true;
  node.engine->trigger_pull(node.uid);
  ASSERT_TRUE(node.wait_runs(3));  // the run that took the listing, and the one that started over
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(db.get_log_entry(listing.hash).value());
  EXPECT_TRUE(db.get_log_entry(work.hash).value());
}

// A peer that lists a document of each of `count` made-up identities
// (0x60, 0x61, ...), each of which stops at an entry of a signer nobody
// knows; one run of the node's pull against it.
struct StrangerPages : Puller {
  void run_against_strangers(uint8_t count) {
    node.store->verifier = std::make_shared<ListedVerifier>(std::set<Bytes>{author.uid});
    std::vector<sync::LogEntry> page;
    for (uint8_t i = 0; i < count; ++i) {
      const Bytes stranger(32, static_cast<uint8_t>(0x60 + i));
      page.push_back(signed_by(entry_by(stranger, 10 + i), stranger));
    }
    const Bytes nobody(32, 0xEE);
    peer->answer = [page, nobody, this](const std::string& op, const cbor::Value& args) {
      if (op == "document.discover") {
        return sync::encode_sync_items(args.as_array()[0].as_integer() == 0 ? page : std::vector<sync::LogEntry>{});
      }
      auto stop = signed_by(entry_by(nobody, 50), nobody);
      stop.received_at = static_cast<int64_t>(args.as_array()[1].as_integer()) + 1;
      return sync::encode_sync_items(std::vector<sync::LogEntry>{stop});
    };
    peer->open(100000);
    ::testing::internal::CaptureStderr();
    node.engine->open_session(node.uid, client);
    const bool ended = node.wait_runs(1);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
  }
};

// The stops of made-up identities' documents are signalled (once for the
// run, with their count), none is listed (no clean pull would ever clear
// it), while a contact's document that stops is listed.
TEST_F(StrangerPages, StopsOfMadeUpIdentitiesAreReportedButNotListed) {
  const Bytes contact(32, 0x61);
  {
    std::lock_guard lock(node.mutex);
    node.contacts.insert(contact);
  }
  run_against_strangers(4);
  ASSERT_FALSE(HasFatalFailure());
  std::lock_guard lock(node.mutex);
  std::set<Bytes> listed;
  auto bytes_of = [](const Hash& h) { return Bytes(h.bytes().begin(), h.bytes().end()); };
  for (const auto& list : node.stops) {
    for (const auto& r : list) listed.insert(bytes_of(r.root));
  }
  // Each made-up identity's entry in the discover reply, and its document's pull.
  ASSERT_EQ(node.errors.size(), 1u);
  EXPECT_EQ(node.errors[0].count, 8u);
  EXPECT_EQ(listed, std::set<Bytes>{contact});
}

// Each pull of a stranger's document asks ahead for its next page before it
// learns that the page stops: those requests count too, so a peer whose
// made-up identities' pages all stop still gets at most 16 in a run.
TEST_F(StrangerPages, PullsAskedAheadForStrangersCountTowardsAtMost16PerRun) {
  run_against_strangers(24);
  ASSERT_FALSE(HasFatalFailure());
  std::size_t pulls = 0;
  for (const auto& [op, args] : peer->requests()) pulls += op == "document.pull" ? 1 : 0;
  EXPECT_LE(pulls, 16u) << "pulls of made-up identities' documents in one run";
}

}  // namespace
}  // namespace velk::sdk
