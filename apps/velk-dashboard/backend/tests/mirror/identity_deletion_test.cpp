// Deleting one of this device's own identities and joining it again: the
// device then lists what the identity's documents list, and of every
// contact befriended from them it says that the contact's devices do not
// know this one yet.
#include "mirror_fixture.h"
#include "velk/dashboard/contact_removals.h"
#include "velk/dashboard/contacts_learnt.h"
#include "velk/dashboard/identity_deletion.h"

namespace velk::dashboard::testing::identity_deletion {
namespace {

const Bytes kAnn(32, 0xA1), kWork(32, 0xA2), kBob(32, 0xB0), kDave(32, 0xD0), kErin(32, 0xE0);

// The contacts (hex) the contact documents of `uid` name.
std::set<std::string> documented(const RenderedDb& rendered, const Bytes& uid) {
  std::set<std::string> out;
  for (const cbor::Value& doc : read_contacts(rendered, uid)) {
    if (auto contact = cbor_id_text(cbor_map_get(doc, "contactUid"))) out.insert(*contact);
  }
  return out;
}

std::vector<Bytes> befriended(ScriptedCore& core, const Bytes& uid) {
  const CoreIdentity* id = core.find(uid);
  return id != nullptr ? id->contacts : std::vector<Bytes>{};
}

cbor::Value contact_document(const Bytes& luid, const Bytes& contact, const std::string& name) {
  return map({{"uid", b(luid)}, {"contactUid", b(contact)}, {"name", t(name)},
              {"write", map({{"*", t("uid")}})}, {"share", map({{"self", cbor::Value::boolean(true)}})}});
}

TEST_F(MirrorFixture, ADeletedIdentityLeavesNothingThatItsNextJoinReads) {
  // Ann befriended Bob and Dave here, Work befriended Bob; Erin's request
  // to Ann waits.
  core.add(kAnn, true, "Ann").contacts = {kBob, kDave};
  core.add(kWork, true, "Work").contacts = {kBob};
  core.add(kBob, false, "Bob");
  core.add(kDave, false, "Dave");
  core.requests.push_back(map({{"status", t("pending")}, {"luid", b(kAnn)}, {"ruid", b(kErin)}, {"name", t("Erin")}}));
  CoreMirror mirror;
  mirror.pass(env);
  note_contact_learnt(dir, {hex_encode(kAnn), hex_encode(kBob)}, 1);
  note_removal_carried_out(dir, {hex_encode(kAnn), hex_encode(kErin)}, 2);
  ASSERT_EQ(documented(rendered, kAnn), (std::set<std::string>{hex_encode(kBob), hex_encode(kDave)}));
  ASSERT_TRUE(read_pull_roots(rendered, kAnn));
  ASSERT_EQ(requests().size(), 1u);

  auto deleted = delete_identity(env, kAnn);
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(core.find(kAnn), nullptr);
  // Dave was Ann's alone; Work keeps Bob.
  EXPECT_EQ(core.find(kDave), nullptr);
  EXPECT_EQ(befriended(core, kWork), std::vector<Bytes>{kBob});
  EXPECT_TRUE(documented(rendered, kAnn).empty());
  EXPECT_FALSE(read_pull_roots(rendered, kAnn));
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(contacts_learnt(dir, kAnn).empty());
  EXPECT_TRUE(removals_carried_out(dir).empty());
  // Work's own documents stay.
  EXPECT_EQ(documented(rendered, kWork), std::set<std::string>{hex_encode(kBob)});
  EXPECT_TRUE(read_pull_roots(rendered, kWork));

  // The device joins Ann again, and her other device's contact document,
  // which names Bob only, reaches it as sync brings it.
  core.add(kAnn, true, "Ann");
  add("contact", contact_document(kAnn, kBob, "Bob"), kAnn);
  mirror.pass(env);
  EXPECT_EQ(befriended(core, kAnn), std::vector<Bytes>{kBob});
  EXPECT_EQ(core.find(kDave), nullptr);
  // Bob's devices know Ann by her other device: said, though this core knew
  // Bob already (for Work).
  EXPECT_EQ(contacts_learnt(dir, kAnn), std::set<std::string>{hex_encode(kBob)});
}

TEST_F(MirrorFixture, RemovingAContactsIdentityIsTheCoresRemovalAlone) {
  core.add(kWork, true, "Work").contacts = {kBob};
  core.add(kBob, false, "Bob");
  CoreMirror{}.pass(env);
  note_contact_learnt(dir, {hex_encode(kWork), hex_encode(kBob)}, 1);

  ASSERT_TRUE(delete_identity(env, kBob).ok());
  EXPECT_EQ(core.find(kBob), nullptr);
  EXPECT_EQ(documented(rendered, kWork), std::set<std::string>{hex_encode(kBob)});
  EXPECT_EQ(contacts_learnt(dir, kWork), std::set<std::string>{hex_encode(kBob)});
  EXPECT_FALSE(delete_identity(env, kBob).ok());
}

}  // namespace
}  // namespace velk::dashboard::testing::identity_deletion
