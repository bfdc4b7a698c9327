// A copy's wait belongs to that copy: what a stranger's copy of the same
// hash waits for, and whatever lifts it, takes nothing of the genuine
// copy's wait.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "refused_fixture.h"

namespace velk::document {
namespace copy_wait {

using namespace refused_fixture;

const Bytes kDevice{0xd1};              // a device of the reader's identity, removed, not yet added back
const Bytes kStrangerWriter(32, 0x5e);  // writes the stranger's own identity document
const Bytes kHonest(32, 0x51), kHostile(32, 0x66);

Bytes bytes_of(const Hash& h) { return Bytes(h.bytes().begin(), h.bytes().end()); }

// An identity document written by `writer` and one edit of it, as a peer
// offers them, signed by `writer`.
struct IdentityLog {
  SyncItem genesis, edit;
  Hash root;
};

IdentityLog identity_log(const Bytes& writer, const std::string& title) {
  DocumentStore owner(std::make_shared<testing::FakePersistence>());
  Document id;
  id.set("uid", cbor::Value::bytes(writer));
  id.set("title", cbor::Value::text(title));
  id.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("any")}}));
  const Hash root = add(owner, "identity", id, writer).value();
  EXPECT_TRUE(edit(owner, testing::by(root), testing::set_field("title", cbor::Value::text(title + " changed")), writer,
                   std::nullopt)
                  .ok());
  const auto log = owner.persistence->log_for_root(root).value();
  return {signed_by(PeerLogEntry::from_log_entry(log.at(0)), writer),
          signed_by(PeerLogEntry::from_log_entry(log.at(1)), writer), root};
}

// The genuine entry (by the reader's identity, through a device not yet
// added back) waits, from the honest peer, for the reader's identity
// document. A hostile peer offers a copy of the same hash whose first
// signature is the stranger's own (the reader's identity signature rides
// along): the copy waits for the stranger's identity document, which the
// stranger then changes (its signature found wrong) or sends (its signer
// unknown). That lift must leave the genuine copy waiting: the reader's
// identity change then wants it again from the honest peer.
TEST(CopyWait, AStrangersCopyLiftedTakesNotTheGenuineCopysWait) {
  struct Case {
    const char* name;
    VerifyOutcome strangers_signature;
  };
  for (const Case& c : {Case{"stranger's signature wrong, its identity held, then changed", VerifyOutcome::Invalid},
                        Case{"stranger's signer unknown, its identity then sent", VerifyOutcome::Unknown}}) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    Reader reader(dir.ds());
    // The reader's own identity document, held.
    const IdentityLog mine = identity_log(kReader, "reader");
    ASSERT_EQ(reader.take(mine.genesis), Kind::Applied);
    const Bytes uid = bytes_of(mine.root);
    const IdentityLog stranger = identity_log(kStrangerWriter, "stranger");
    const Bytes stranger_uid = bytes_of(stranger.root);
    if (c.strangers_signature == VerifyOutcome::Invalid) {
      ASSERT_EQ(reader.take(stranger.genesis), Kind::Applied);
    }

    const NoteLog note = note_log("by a device not yet back", uid);
    SyncItem genuine = note.genesis;
    genuine.signatures = std::vector<Signature>{{uid, "ed25519", Bytes(64, 3), kDevice, {}}};
    SyncItem forged = note.genesis;
    forged.signatures = std::vector<Signature>{{stranger_uid, "ed25519", Bytes(64, 5), Bytes{9}, {}},
                                               {uid, "ed25519", Bytes(64, 3), kDevice, {}}};
    reader.verifier().by_signer[kDevice] = VerifyOutcome::Invalid;
    reader.verifier().by_uid[stranger_uid] = c.strangers_signature;
    ::testing::internal::CaptureStderr();
    reader.from = kHonest;
    ASSERT_EQ(reader.take(genuine), Kind::Refused);
    reader.from = kHostile;
    const Kind forged_kind = reader.take(forged);
    ASSERT_TRUE(forged_kind == Kind::Refused || forged_kind == Kind::UnknownSigner);
    ASSERT_TRUE(reader.store->persistence->is_refused(note.genesis.hash).value());

    // The stranger's own event: what its copy waits for arrives.
    reader.verifier().by_uid.erase(stranger_uid);
    reader.take(c.strangers_signature == VerifyOutcome::Invalid ? stranger.edit : stranger.genesis);
    ASSERT_TRUE(reader.holds(c.strangers_signature == VerifyOutcome::Invalid ? stranger.edit : stranger.genesis));
    // The genuine copy still waits for the reader's identity document.
    EXPECT_TRUE(reader.store->persistence->is_refused(note.genesis.hash).value())
        << "the stranger's lift took the genuine copy's wait";
    ASSERT_TRUE(reader.store->persistence->forget_refetch(reader.store->persistence->refetch_wanted()->through));

    // The device is added back: the genuine copy is wanted again from the
    // honest peer, and taken.
    reader.from = kHonest;
    ASSERT_EQ(reader.take(mine.edit), Kind::Applied);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reader.wanted_from(), (std::map<Bytes, std::size_t>{{kHonest, 1}}));
    reader.verifier().by_signer.erase(kDevice);
    EXPECT_EQ(reader.take(genuine), Kind::Applied);
  }
}

}  // namespace copy_wait
}  // namespace velk::document
