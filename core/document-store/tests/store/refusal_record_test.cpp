// The record of refused entries, copy by copy: an entry's hash does not
// cover its signatures, so anyone can offer a copy of a genuine entry with
// other signatures, or none. What one copy earns never takes away, or
// shortens, what another copy of it waits for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "refused_fixture.h"

namespace velk::document {
namespace refusal_record {

using namespace refused_fixture;

const Bytes kDevice{0xd1};  // a device of the reader's identity, removed and not yet added back

Bytes bytes_of(const Hash& h) { return Bytes(h.bytes().begin(), h.bytes().end()); }

// `item` signed as the identity `uid` with its device `signer`'s key.
SyncItem signed_through(SyncItem item, const Bytes& uid, const Bytes& signer) {
  item.signatures = std::vector<Signature>{{uid, "ed25519", Bytes(64, 3), signer, {}}};
  return item;
}

// The reader's identity document, made here: an identity's uid is its hash.
Hash reader_identity(Reader& reader) {
  Document id;
  id.set("uid", cbor::Value::bytes(kReader));
  id.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("any")}}));
  return add(*reader.store, "identity", id, kReader).value();
}

// The device's entry, refused while the device is not back, waits for the
// identity's document; a copy without signatures and a stranger's copy come
// before or after it, in every order. Once the identity document changes
// (the device added back) the genuine copy is wanted again, and taken.
TEST(RefusalRecord, CopiesOfAWaitingEntryTakeNothingOfItsWait) {
  enum Copy { Genuine, Unsigned, Strangers };
  std::vector<Copy> order{Genuine, Unsigned, Strangers};
  do {
    std::string name;
    for (Copy c : order) name += c == Genuine ? "genuine " : c == Unsigned ? "unsigned " : "stranger's ";
    SCOPED_TRACE(name);
    Scratch dir;
    Reader reader(dir.ds());
    const Hash identity = reader_identity(reader);
    const Bytes uid = bytes_of(identity);
    const NoteLog log = note_log("by a device not yet back", uid);
    const SyncItem genuine = signed_through(log.genesis, uid, kDevice);
    SyncItem bare = log.genesis;
    bare.signatures.reset();
    reader.verifier().by_signer[kDevice] = VerifyOutcome::Invalid;
    ::testing::internal::CaptureStderr();
    for (Copy c : order) {
      EXPECT_EQ(reader.take(c == Genuine ? genuine : c == Unsigned ? bare : signed_by(log.genesis, kForger)),
                Kind::Refused);
    }
    (void)::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(edit(*reader.store, testing::by(identity), testing::set_field("title", cbor::Value::text("back")),
                     kReader, std::nullopt)
                    .ok());
    EXPECT_EQ(reader.lifted(), std::set<Hash>{log.genesis.hash});
    reader.verifier().by_signer.erase(kDevice);
    EXPECT_EQ(reader.take(genuine), Kind::Applied);
  } while (std::next_permutation(order.begin(), order.end()));
}

// The reader's identity as a peer offers it: its genesis, and an edit of it
// (the owner adding a device back), both written by `kReader`.
struct IdentityLog {
  SyncItem genesis, edit;
  Bytes uid;  // the identity: its genesis's hash
};

IdentityLog identity_log() {
  DocumentStore owner(std::make_shared<testing::FakePersistence>());
  Document id;
  id.set("uid", cbor::Value::bytes(kReader));
  id.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("any")}}));
  const Hash root = add(owner, "identity", id, kReader).value();
  EXPECT_TRUE(edit(owner, testing::by(root), testing::set_field("title", cbor::Value::text("device back")), kReader,
                   std::nullopt)
                  .ok());
  const auto log = owner.persistence->log_for_root(root).value();
  return {signed_by(PeerLogEntry::from_log_entry(log.at(0)), kReader),
          signed_by(PeerLogEntry::from_log_entry(log.at(1)), kReader), bytes_of(root)};
}

// A reply's signatures are all checked before any of it is stored: in one
// reply, the identity edit that adds a device back and then the device's
// entry, refused on that earlier check. However the reply is cut into
// slices (a slice ends when it has held ds.db long enough), the edit lifts
// the entry's refusal.
TEST(RefusalRecord, AnEntryRefusedOnACheckMadeBeforeItsIdentityChangedInTheSameReplyIsLifted) {
  for (const auto slice : {std::chrono::milliseconds(0), std::chrono::milliseconds(3600000)}) {
    SCOPED_TRACE(slice.count());
    Scratch dir;
    Reader reader(dir.ds());
    reader.store->intake_slice = slice;
    const IdentityLog identity = identity_log();
    ASSERT_EQ(reader.take(identity.genesis), Kind::Applied);
    const NoteLog note = note_log("by the device added back", identity.uid);
    const SyncItem by_device = signed_through(note.genesis, identity.uid, kDevice);
    reader.verifier().by_signer[kDevice] = VerifyOutcome::Invalid;  // as the reader's core answers before the edit
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reader.take(std::vector<SyncItem>{identity.edit, by_device}),
              (std::vector<Kind>{Kind::Applied, Kind::Refused}));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reader.lifted(), std::set<Hash>{note.genesis.hash});
    EXPECT_FALSE(reader.store->persistence->is_refused(note.genesis.hash).value());
  }
}

// Entries that name `writer` as their writer, in pages of 1,000, each signed
// as `writer` with `sign`: junk costs its sender no key.
void offer_as(Reader& reader, const Bytes& writer, int count, std::uint8_t sign) {
  std::vector<SyncItem> page;
  for (int i = 0; i < count; ++i) {
    Document d;
    d.set("_type", cbor::Value::text("note"));
    d.set("uid", cbor::Value::bytes(writer));
    d.set("junk", cbor::Value::integer(i));
    SyncItem item;
    item.data = d.hashable_bytes().value();
    item.hash = sha256_digest(item.data);
    page.push_back(signed_by(std::move(item), writer, sign));
    if (page.size() == 1000 || i == count - 1) {
      for (Kind kind : reader.take(page)) ASSERT_EQ(kind, Kind::Refused);
      page.clear();
    }
  }
}

// One peer's junk: 10,000 entries that name the reader's own identity as
// their writer, with signatures that do not verify, each waiting for the
// identity's document. Another peer's edit waits for its root, which came
// forged first. No number of the first peer's refusals pushes the edit's
// wait out: the genuine root has it fetched again, from the peer that sent
// it. A change of the identity then wants the junk again from its sender
// alone.
TEST(RefusalRecord, APeersJunkPushesNoOtherWaitOutAndAChangeWantsOnlyItsOwnBack) {
  Scratch dir;
  Reader reader(dir.ds());
  const Hash identity = reader_identity(reader);
  const Bytes uid = bytes_of(identity), honest(32, 0x51), hostile(32, 0x66);
  const NoteLog genuine = note_log("genuine");
  ::testing::internal::CaptureStderr();
  reader.from = honest;
  EXPECT_EQ(reader.take(std::vector<SyncItem>{signed_by(genuine.genesis, kForger), signed_by(genuine.edit, kAuthor)}),
            (std::vector<Kind>{Kind::Refused, Kind::Refused}));
  reader.from = hostile;
  reader.verifier().by_uid[uid] = VerifyOutcome::Invalid;
  offer_as(reader, uid, static_cast<int>(PersistenceBackend::kRefusalsPerPeer), 9);
  ASSERT_FALSE(HasFatalFailure());
  // Its share of waits is full: its next entry that would wait is not
  // passed but left to be offered again, and no wait is forgotten for it.
  const NoteLog one_more = note_log("one more", uid);
  EXPECT_EQ(reader.take(signed_by(one_more.genesis, uid, 9)), Kind::Dropped);
  EXPECT_EQ(reader.refusals_kept(), static_cast<std::int64_t>(PersistenceBackend::kRefusalsPerPeer) + 2);

  reader.from = honest;
  EXPECT_EQ(reader.take(signed_by(genuine.genesis, kAuthor)), Kind::Applied);
  EXPECT_EQ(reader.wanted_from(), (std::map<Bytes, std::size_t>{{honest, 1}}));
  EXPECT_EQ(reader.lifted(), std::set<Hash>{genuine.edit.hash});
  ASSERT_TRUE(reader.store->persistence->forget_refetch(reader.store->persistence->refetch_wanted()->through));

  ASSERT_TRUE(edit(*reader.store, testing::by(identity), testing::set_field("title", cbor::Value::text("changed")),
                   kReader, std::nullopt)
                  .ok());
  (void)::testing::internal::GetCapturedStderr();
  const auto wanted = reader.wanted_from();
  std::printf("after 10,000 junk entries of one peer, one change of the identity wants entries again from %zu of 2 "
              "peers (%zu entries)\n",
              wanted.size(), wanted.empty() ? std::size_t{0} : wanted.begin()->second);
  EXPECT_EQ(wanted, (std::map<Bytes, std::size_t>{{hostile, PersistenceBackend::kRefusalsPerPeer}}));
}

}  // namespace refusal_record
}  // namespace velk::document
