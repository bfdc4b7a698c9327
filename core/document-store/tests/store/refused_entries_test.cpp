// Pulled entries refused: a signature that does not verify, no signature at
// all, an edit or child of a root refused so. They are recorded in ds.db
// (a restart keeps them, the newest 10,000 only) and reported as Refused,
// which the puller passes; an edit of a root that simply has not come yet
// still waits for it, and so does an entry whose check could not be made.
// The same entry offered again with the same signatures is refused without
// a check; another copy of it is checked afresh; an entry stored lifts the
// refusals that wait for its root.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "refused_fixture.h"

namespace velk::document {
namespace refused_entries {

using namespace refused_fixture;

// `count` made-up entries refused waiting for `root`, all lifted in one
// transaction as `root` gets an entry stored.
void lift_made_up(PersistenceBackend& db, int count, std::uint8_t salt, const Hash& root) {
  const auto done = db.atomically([&]() -> Result<std::monostate, StoreError> {
    for (int i = 0; i < count; ++i) {
      const Bytes seed{salt, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                       static_cast<std::uint8_t>(i)};
      if (auto kept = db.record_refused(Refusal{sha256_digest(seed), Hash(), root, {}, false, false}); !kept) {
        return err(StoreError(std::move(kept).error()));
      }
    }
    if (auto lifted = db.lift_refusals(root); !lifted) return err(StoreError(std::move(lifted).error()));
    return std::monostate{};
  });
  ASSERT_TRUE(done.ok()) << done.error().display();
}

TEST(RefusedEntries, AForgedRootAndItsEditsAreRefusedAnEditOfAMissingRootWaits) {
  Scratch dir;
  const NoteLog forged = note_log("forged"), missing = note_log("missing");
  ::testing::internal::CaptureStderr();
  {
    Reader reader(dir.ds());
    EXPECT_EQ(reader.take(signed_by(forged.genesis, kForger)), Kind::Refused);
    // Its edit, in the same page.
    const std::vector<SyncItem> page{signed_by(forged.genesis, kForger), signed_by(forged.edit, kAuthor)};
    const auto outcomes = inject_pulled_entries(*reader.store, kReader, page, false);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1].kind, Kind::Refused);
  }
  // After a restart the root is still known as refused.
  Reader reader(dir.ds());
  EXPECT_EQ(reader.take(signed_by(forged.edit, kAuthor)), Kind::Refused);
  // A root that is merely not here yet: its edit waits, and is offered again.
  EXPECT_EQ(reader.take(signed_by(missing.edit, kAuthor)), Kind::Dropped);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The forger signs as itself, not as the author the genesis names.
  EXPECT_NE(err.find("[sync] inject rejected: not signed by its actor\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[sync] inject rejected: edit references refused root " + forged.genesis.hash.hex() + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[sync] inject rejected: edit references unknown root " + missing.genesis.hash.hex() + "\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(reader.holds(forged.genesis));
  EXPECT_FALSE(reader.holds(forged.edit));

  // A forged copy keeps nothing out: the author's own genesis of the same
  // document is checked afresh and taken, and its edit with it.
  EXPECT_EQ(reader.take(signed_by(forged.genesis, kAuthor)), Kind::Applied);
  EXPECT_EQ(reader.take(signed_by(forged.edit, kAuthor)), Kind::Applied);
}

// A check that could not be made (the core full, a time-out) proves
// nothing: the entry is dropped, to be offered again, and not recorded.
TEST(RefusedEntries, ACheckThatCouldNotBeMadeIsNoRefusal) {
  Scratch dir;
  const NoteLog log = note_log("busy core");
  Reader reader(dir.ds());
  reader.verifier().by_uid[kAuthor] = VerifyOutcome::Unchecked;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reader.take(signed_by(log.genesis, kAuthor)), Kind::Dropped);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[sync] inject rejected: signature not checked\n"),
            std::string::npos);
  EXPECT_FALSE(reader.store->persistence->is_refused(log.genesis.hash).value());
  EXPECT_EQ(reader.refusals_kept(), 0);
  reader.verifier().by_uid.clear();
  EXPECT_EQ(reader.take(std::vector<SyncItem>{signed_by(log.genesis, kAuthor), signed_by(log.edit, kAuthor)}),
            (std::vector<Kind>{Kind::Applied, Kind::Applied}));
}

// A child whose parent was refused is refused too, rather than dropped
// holding the cursor; the parent's genuine copy lifts both refusals, and
// the child offered again is stored.
TEST(RefusedEntries, AChildOfARefusedParentWaitsForItsGenuineCopy) {
  Scratch dir;
  DocumentStore author(std::make_shared<testing::FakePersistence>());
  Document p;
  p.set("uid", cbor::Value::bytes(kAuthor));
  p.set("write", cbor::Value::map({{cbor::Value::text("$child"),
                                    cbor::Value::map({{cbor::Value::text("note"),
                                                       cbor::Value::map({{cbor::Value::text("$create"),
                                                                          cbor::Value::text("any")}})}})}}));
  const Hash parent = add(author, "note", p, kAuthor).value();
  Document c;
  c.set("uid", cbor::Value::bytes(kAuthor));
  c.set("parent", cbor::Value::bytes(Bytes(parent.bytes().begin(), parent.bytes().end())));
  const Hash child = add(author, "note", c, kAuthor).value();
  const auto item = [&](const Hash& h) { return PeerLogEntry::from_log_entry(*author.persistence->get_log_entry(h).value()); };

  Reader reader(dir.ds());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reader.take(std::vector<SyncItem>{signed_by(item(parent), kForger), signed_by(item(child), kAuthor)}),
            (std::vector<Kind>{Kind::Refused, Kind::Refused}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[sync] inject rejected: child of refused parent " + parent.hex() + "\n"), std::string::npos)
      << err;
  EXPECT_EQ(reader.refusals_kept(), 2);

  EXPECT_EQ(reader.take(signed_by(item(parent), kAuthor)), Kind::Applied);
  EXPECT_EQ(reader.lifted(), std::set<Hash>{child});  // to be fetched again
  EXPECT_EQ(reader.refusals_kept(), 0);  // the parent's and its child's
  EXPECT_EQ(reader.take(signed_by(item(child), kAuthor)), Kind::Applied);
}

// The lift and the note of what to fetch again are one commit: a process
// that stops right after it (before sync started its cursors over) still
// knows, when it starts again, what its cursors have passed.
TEST(RefusedEntries, WhatALiftWantsFetchedAgainSurvivesARestart) {
  Scratch dir;
  const NoteLog log = note_log("forged first");
  {
    Reader reader(dir.ds());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reader.take(std::vector<SyncItem>{signed_by(log.genesis, kForger), signed_by(log.edit, kAuthor)}),
              (std::vector<Kind>{Kind::Refused, Kind::Refused}));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reader.take(signed_by(log.genesis, kAuthor)), Kind::Applied);
  }
  Reader reader(dir.ds());  // after a restart
  EXPECT_EQ(reader.lifted(), std::set<Hash>{log.edit.hash});
  EXPECT_FALSE(reader.store->persistence->is_refused(log.edit.hash).value());
}

// Lifts past the bound keep the bound and a mark that more were lifted,
// across a restart.
TEST(RefusedEntries, LiftedPastTheBoundKeepTheBoundAndAMark) {
  Scratch dir;
  const auto kept = static_cast<int>(PersistenceBackend::kRefetchKept);
  {
    Reader reader(dir.ds());
    lift_made_up(*reader.store->persistence, kept, 1, testing::hash_of(0x51));
    EXPECT_EQ(reader.refetch_rows(), kept);
    lift_made_up(*reader.store->persistence, 5, 2, testing::hash_of(0x52));
    EXPECT_EQ(reader.refetch_rows(), kept);
  }
  Reader reader(dir.ds());
  const auto wanted = reader.store->persistence->refetch_wanted().value();
  EXPECT_EQ(wanted.entries.size(), PersistenceBackend::kRefetchKept);
  EXPECT_EQ(wanted.overflowed, std::vector<Bytes>{Bytes{}});
}

// Sync forgets what it read once its cursors started over are stored; what
// was lifted after the read, an entry lifted again included, and a mark of
// more made after it, are still wanted. Both backends keep this.
TEST(RefusedEntries, WhatIsLiftedAfterARefetchReadIsNotForgottenWithIt) {
  Scratch dir;
  const Hash a = sha256_digest(Bytes{0xa}), b = sha256_digest(Bytes{0xb}), waited = testing::hash_of(0x77);
  const auto lift = [&](PersistenceBackend& db, const Hash& entry) {
    ASSERT_TRUE(db.record_refused(Refusal{entry, Hash(), waited, {}, false, false}).ok());
    ASSERT_EQ(db.lift_refusals(waited).value(), std::vector<Hash>{entry});
  };
  Reader reader(dir.ds());
  testing::FakePersistence fake;
  for (PersistenceBackend* db : {static_cast<PersistenceBackend*>(reader.store->persistence.get()),
                                 static_cast<PersistenceBackend*>(&fake)}) {
    SCOPED_TRACE(db == &fake ? "fake" : "sqlite");
    lift(*db, a);
    const auto read = db->refetch_wanted().value();
    EXPECT_EQ(read.entries, (std::vector<RefetchWanted::Entry>{{a, {}}}));
    EXPECT_TRUE(read.overflowed.empty());
    lift(*db, b);
    lift(*db, a);  // refused and lifted again since the read
    ASSERT_TRUE(db->forget_refetch(read.through).ok());
    const auto left = db->refetch_wanted().value();
    EXPECT_EQ(left.entries, (std::vector<RefetchWanted::Entry>{{b, {}}, {a, {}}}));
    ASSERT_TRUE(db->forget_refetch(left.through).ok());
    EXPECT_EQ(db->refetch_wanted().value().through, 0);
  }
}

// Junk costs each entry one check, once, and its peer one line for all of
// it (refused for one reason): offered again with the same signatures it is
// refused without a check and without a line, across a restart too. The
// same entry with valid signatures is checked and taken. The junk names its
// signer as its writer, so that only the check can refuse it.
TEST(RefusedEntries, AnEntryRefusedBeforeIsNotCheckedOrLoggedAgain) {
  Scratch dir;
  constexpr int kJunk = 50;
  std::vector<SyncItem> page;
  std::vector<NoteLog> logs;
  for (int i = 0; i < kJunk; ++i) {
    logs.push_back(note_log("junk " + std::to_string(i), kForger));
    page.push_back(signed_by(logs.back().genesis, kForger));
  }
  std::size_t first_checks = 0, first_lines = 0;
  {
    Reader reader(dir.ds());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reader.take(page), std::vector<Kind>(kJunk, Kind::Refused));
    const std::string err = ::testing::internal::GetCapturedStderr();
    first_checks = reader.verifier().asked.size();
    first_lines = static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n'));
    EXPECT_EQ(err, "[sync] inject rejected: invalid signature\n");
  }
  Reader reader(dir.ds());  // after a restart
  ::testing::internal::CaptureStderr();
  for (int offer = 0; offer < 3; ++offer) EXPECT_EQ(reader.take(page), std::vector<Kind>(kJunk, Kind::Refused));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::printf("refused %d entries: first offer %zu checks, %zu lines; three offers more: %zu checks, 0 lines\n", kJunk,
              first_checks, first_lines, reader.verifier().asked.size());
  EXPECT_EQ(first_checks, static_cast<std::size_t>(kJunk));
  EXPECT_EQ(first_lines, 1u);
  EXPECT_TRUE(reader.verifier().asked.empty());

  // Another copy, whose signature verifies.
  reader.verifier().by_uid.erase(kForger);
  EXPECT_EQ(reader.take(signed_by(logs[0].genesis, kForger, 2)), Kind::Applied);
  EXPECT_EQ(reader.verifier().asked, std::vector<Bytes>{kForger});
}

// Entries without signatures are refused without a core call, each adding a
// row; the table keeps its bound, the oldest forgotten, however far past it
// they go (here three times).
TEST(RefusedEntries, UnsignedEntriesLeaveTheRefusalTableAtItsBound) {
  Scratch dir;
  Reader reader(dir.ds());
  constexpr int kEntries = 3 * static_cast<int>(PersistenceBackend::kRefusalsPerPeer), kPage = 1000;
  std::vector<SyncItem> page;
  SyncItem first, last;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < kEntries; ++i) {
    Document d;
    d.set("_type", cbor::Value::text("note"));
    d.set("n", cbor::Value::integer(i));
    SyncItem item;
    item.data = d.hashable_bytes().value();
    item.hash = sha256_digest(item.data);
    if (i == 0) first = item;
    if (i == kEntries - 1) last = item;
    page.push_back(std::move(item));
    if (page.size() == kPage) {
      for (const auto& o : inject_pulled_entries(*reader.store, kReader, page, false)) {
        ASSERT_EQ(o.kind, Kind::Refused);
      }
      page.clear();
    }
  }
  (void)::testing::internal::GetCapturedStderr();
  std::error_code ec;
  std::printf("%d unsigned entries: %lld rows kept, ds.db %ju bytes\n", kEntries,
              static_cast<long long>(reader.refusals_kept()),
              static_cast<std::uintmax_t>(std::filesystem::file_size(dir.ds(), ec)));
  EXPECT_EQ(reader.refusals_kept(), static_cast<std::int64_t>(PersistenceBackend::kRefusalsPerPeer));
  EXPECT_TRUE(reader.verifier().asked.empty());
  EXPECT_FALSE(reader.store->persistence->is_refused(first.hash).value());  // the oldest, forgotten
  EXPECT_TRUE(reader.store->persistence->is_refused(last.hash).value());
}

// A signature that failed waits for its identity's document (whose root is
// the identity's uid): a change of it, pulled or made here (the owner adding
// a device back), lifts the refusal.
TEST(RefusedEntries, ALocalChangeOfTheIdentityDocumentLiftsItsSignersRefusals) {
  Scratch dir;
  Reader reader(dir.ds());
  Document id;
  id.set("uid", cbor::Value::bytes(kReader));
  id.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("any")}}));
  const Hash identity = add(*reader.store, "identity", id, kReader).value();
  const Bytes identity_uid(identity.bytes().begin(), identity.bytes().end());
  reader.verifier().by_uid[identity_uid] = VerifyOutcome::Invalid;  // a removed device's
  const NoteLog log = note_log("by a removed device", identity_uid);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reader.take(signed_by(log.genesis, identity_uid)), Kind::Refused);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reader.store->persistence->is_refused(log.genesis.hash).value());

  ASSERT_TRUE(edit(*reader.store, testing::by(identity), testing::set_field("title", cbor::Value::text("device back")),
                   kReader, std::nullopt)
                  .ok());
  EXPECT_EQ(reader.lifted(), std::set<Hash>{log.genesis.hash});
  EXPECT_FALSE(reader.store->persistence->is_refused(log.genesis.hash).value());
}

// Unsigned junk in pages of 1,000: it costs the sender no key and the reader
// no check.
void offer_unsigned(Reader& reader, int count, int salt) {
  std::vector<SyncItem> page;
  for (int i = 0; i < count; ++i) {
    Document d;
    d.set("_type", cbor::Value::text("note"));
    d.set("junk", cbor::Value::integer(salt * 1000000 + i));
    SyncItem item;
    item.data = d.hashable_bytes().value();
    item.hash = sha256_digest(item.data);
    page.push_back(std::move(item));
    if (page.size() == 1000 || i == count - 1) {
      ::testing::internal::CaptureStderr();
      (void)inject_pulled_entries(*reader.store, kReader, page, false);
      (void)::testing::internal::GetCapturedStderr();
      page.clear();
    }
  }
}

// An edit passed because its root was forged waits for the genuine root:
// junk that fills the share of refusals that wait for nothing afterwards
// forgets only its own kind, so the genuine root still lifts the edit's.
TEST(RefusedEntries, JunkPastTheBoundKeepsTheRefusalsThatWaitForARoot) {
  Scratch dir;
  const NoteLog log = note_log("genuine");
  Reader reader(dir.ds());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reader.take(std::vector<SyncItem>{signed_by(log.genesis, kForger), signed_by(log.edit, kAuthor)}),
            (std::vector<Kind>{Kind::Refused, Kind::Refused}));  // both passed: the cursor moves on
  (void)::testing::internal::GetCapturedStderr();
  offer_unsigned(reader, static_cast<int>(PersistenceBackend::kRefusalsPerPeer), 1);
  EXPECT_EQ(reader.refusals_kept(), static_cast<std::int64_t>(PersistenceBackend::kRefusalsPerPeer) + 1);
  EXPECT_TRUE(reader.store->persistence->is_refused(log.edit.hash).value());
  EXPECT_EQ(reader.take(signed_by(log.genesis, kAuthor)), Kind::Applied);  // from another peer
  EXPECT_EQ(reader.lifted(), std::set<Hash>{log.edit.hash});
}

// Past its peer's bound an entry is OverBound, which the sync status shows;
// offered again (every later pull, a restart) it still is, with its peer,
// and once the bound is raised it is taken.
TEST(RefusedEntries, AnEntryOverTheBoundOfferedAgainIsStillOverBound) {
  Scratch dir;
  const NoteLog first = note_log("first"), second = note_log("second");
  const SyncItem over = signed_by(second.genesis, kAuthor);
  ::testing::internal::CaptureStderr();
  {
    Reader reader(dir.ds());
    reader.from = kAuthor;  // the author's own device serves its notes
    reader.store->contact_bound.documents = 1;
    EXPECT_EQ(reader.take(signed_by(first.genesis, kAuthor)), Kind::Applied);
    EXPECT_EQ(reader.take(over), Kind::OverBound);
    const auto again =
        inject_pulled_entries(*reader.store, kReader, std::span(&over, 1), false, nullptr, PulledFrom{kAuthor, nullptr})[0];
    EXPECT_EQ(again.kind, Kind::OverBound);
    EXPECT_EQ(again.uid, kAuthor);
  }
  Reader reader(dir.ds());  // after a restart
  reader.from = kAuthor;
  reader.store->contact_bound.documents = 1;
  EXPECT_EQ(reader.take(over), Kind::OverBound);
  reader.store->contact_bound.documents = 2;
  EXPECT_EQ(reader.take(over), Kind::Applied);
  (void)::testing::internal::GetCapturedStderr();
}

// A failed signature waits only for an identity's document: one naming a
// note's root (a busy shared one) waits for nothing, so the note's edits
// lift nothing and start no cursor over.
TEST(RefusedEntries, AFailedSignatureNamingANoteWaitsForNothing) {
  Scratch dir;
  const NoteLog busy = note_log("a busy shared note"), junk = note_log("junk");
  const Bytes busy_root(busy.genesis.hash.bytes().begin(), busy.genesis.hash.bytes().end());
  Reader reader(dir.ds());
  reader.verifier().by_uid[busy_root] = VerifyOutcome::Invalid;  // no key under a note's hash
  reader.verifier().by_signer[Bytes{8}] = VerifyOutcome::Invalid;
  // No valid signature carries it; the note's is the first that failed.
  SyncItem forged = junk.genesis;
  forged.signatures = std::vector<Signature>{{busy_root, "ed25519", Bytes(64, 2), Bytes{7}, {}},
                                             {kAuthor, "ed25519", Bytes(64, 1), Bytes{8}, {}}};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reader.take(forged), Kind::Refused);
  for (const SyncItem& entry : {busy.genesis, busy.edit}) {
    EXPECT_EQ(reader.take(signed_by(entry, kAuthor)), Kind::Applied);
    EXPECT_EQ(reader.lifted(), std::set<Hash>{}) << "an entry of the note lifted the forged entry";
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reader.store->persistence->is_refused(junk.genesis.hash).value());
}

}  // namespace refused_entries
}  // namespace velk::document
