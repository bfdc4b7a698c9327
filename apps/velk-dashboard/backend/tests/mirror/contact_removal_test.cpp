// A contact the owner removes stays removed on every device of the owner's:
// its contact documents go with it, the owner's other devices take it out of
// their cores when the deletion reaches them (also after a restart), and it
// comes back only when the owner adds it again.
#include "mirror_fixture.h"
#include "velk/dashboard/contact_removals.h"

namespace velk::dashboard::testing {
namespace {

const Bytes kOwnerBob(32, 0xB0), kRemovedAlice(32, 0xA1);

// Contact documents of Bob naming Alice and not marked removed.
std::size_t alice_documents(const RenderedDb& rendered) {
  std::size_t n = 0;
  for (const cbor::Value& doc : read_contacts(rendered, kOwnerBob)) {
    n += cbor_id_text(cbor_map_get(doc, "contactUid")) == hex_encode(kRemovedAlice) && !removed_at(doc) ? 1 : 0;
  }
  return n;
}

bool befriends_alice(ScriptedCore& core) {
  const CoreIdentity* bob = core.find(kOwnerBob);
  return bob != nullptr && std::find(bob->contacts.begin(), bob->contacts.end(), kRemovedAlice) != bob->contacts.end();
}

void knows_alice_as_contact(ScriptedCore& core) {
  if (core.find(kRemovedAlice) == nullptr) core.add(kRemovedAlice, false, "Alice");
  CoreIdentity* bob = core.find(kOwnerBob);
  if (std::find(bob->contacts.begin(), bob->contacts.end(), kRemovedAlice) == bob->contacts.end()) bob->contacts.push_back(kRemovedAlice);
}

TEST_F(MirrorFixture, ARemovedContactStaysRemovedOnEveryDeviceUntilAddedAgain) {
  // Bob's first device: the core befriends Alice, the pass writes her
  // contact document.
  core.add(kOwnerBob, true, "Bob");
  knows_alice_as_contact(core);
  CoreMirror first;
  first.pass(env);
  ASSERT_EQ(alice_documents(rendered), 1u);

  // Bob's second device shares the documents (as sync gives them) and has
  // its own core and state folder; its core befriends Alice too.
  ScriptedCore second_core;
  second_core.add(kOwnerBob, true, "Bob");
  knows_alice_as_contact(second_core);
  const auto second_dir = dir / "second";
  std::filesystem::create_directories(second_dir);
  MirrorEnv second_env{second_core.call(), store.get(), rendered, bus, second_dir, {}};

  // Bob removes Alice on the first device.
  auto removed = first.remove_contact(env, kRemovedAlice);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(alice_documents(rendered), 0u);
  EXPECT_EQ(core.find(kRemovedAlice), nullptr);

  // Passes and pushes on both devices, the second one restarted in between:
  // Alice leaves the second core and comes back nowhere.
  for (int round = 0; round < 2; ++round) {
    CoreMirror second;  // a fresh program each round
    second.pass(second_env);
    first.pass(env);
    first.push(env);
    EXPECT_EQ(alice_documents(rendered), 0u) << round;
    EXPECT_EQ(core.find(kRemovedAlice), nullptr) << round;
    EXPECT_EQ(second_core.find(kRemovedAlice), nullptr) << round;
    EXPECT_FALSE(befriends_alice(second_core)) << round;
  }
  EXPECT_EQ(second_core.count("identity.remove"), 1);

  // Bob adds Alice again on the second device (a request accepted either
  // way): her document comes back, and the first device befriends her.
  knows_alice_as_contact(second_core);
  CoreMirror second;
  second.pass(second_env);
  EXPECT_EQ(alice_documents(rendered), 1u);
  EXPECT_TRUE(befriends_alice(second_core));
  core.add(kRemovedAlice, false, "Alice");  // known to the first core again, from the request's certificate
  first.pass(env);
  EXPECT_TRUE(befriends_alice(core));
  EXPECT_EQ(alice_documents(rendered), 1u);
}

// A removal carried out is kept in the state folder: a device that restarts
// after it tells a contact added again from one still to be removed.
TEST_F(MirrorFixture, AContactAddedAgainAfterARestartStays) {
  core.add(kOwnerBob, true, "Bob");
  knows_alice_as_contact(core);
  CoreMirror{}.pass(env);
  ASSERT_TRUE(CoreMirror{}.remove_contact(env, kRemovedAlice).ok());
  knows_alice_as_contact(core);
  CoreMirror restarted;
  restarted.pass(env);
  EXPECT_TRUE(befriends_alice(core));
  EXPECT_EQ(alice_documents(rendered), 1u);
  EXPECT_EQ(core.count("identity.remove"), 1);
}

// The request by which Bob once accepted Alice stays accepted; it does not
// add her again after he removed her. A request accepted after the removal
// does.
TEST_F(MirrorFixture, AnAcceptedRequestFromBeforeTheRemovalAddsNobody) {
  core.add(kOwnerBob, true, "Bob");
  knows_alice_as_contact(core);
  const auto request = [&](std::int64_t decided) {
    add("request", map({{"uid", b(kOwnerBob)}, {"kind", t("contactRequest")}, {"ruid", b(kRemovedAlice)},
                        {"name", t("Alice")}, {"status", t("accepted")}, {"decided", cbor::Value::integer(decided)},
                        {"write", map({{"*", t("uid")}})}, {"share", map({{"self", cbor::Value::boolean(true)}})}}),
        kOwnerBob);
  };
  request(static_cast<std::int64_t>(now_millis()) - 60'000);
  CoreMirror mirror;
  mirror.pass(env);
  ASSERT_TRUE(mirror.remove_contact(env, kRemovedAlice).ok());
  for (int run = 0; run < 2; ++run) mirror.pass(env);
  EXPECT_FALSE(befriends_alice(core));
  EXPECT_EQ(core.count("identity.contact.add"), 0);

  request(static_cast<std::int64_t>(now_millis()) + 60'000);
  mirror.pass(env);
  EXPECT_TRUE(befriends_alice(core));
}

}  // namespace
}  // namespace velk::dashboard::testing
