// A device whose signer the identity's history removed is told so, by
// name, and refused as that identity; every other case stands.
#include "signer_removal_fixture.h"
#include "velk/dashboard/device_standing.h"

namespace velk::dashboard::testing {
namespace {

TEST_F(SignerRemovalFixture, OnlyADeviceTheHistoryRemovedIsRefused) {
  struct Case {
    const char* what;
    std::vector<cbor::Value> edits;
    std::optional<std::string> refusal;
  };
  const std::string words = "This device was removed from Ann and can no longer act for it.";
  const std::vector<Case> cases = {
      {"nothing removed", {}, std::nullopt},
      {"another device removed", {pull(kLaptop)}, std::nullopt},
      {"this device removed", {pull(kDevice)}, words},
      {"this device removed, then added back", {pull(kDevice), push(signer(kDeviceKey, "desk"))}, std::nullopt},
      {"this device and the phone removed", {pull(kDevice), pull(kPhone)}, words},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    for (const cbor::Value& update : c.edits) ASSERT_NO_FATAL_FAILURE(edit(uid, update, kLaptop));
    EXPECT_EQ(removed_device_refusal(core.call(), rendered, store.get(), uid), c.refusal);
    auto list = core.call()("identity.list", cbor::Value::array());
    ASSERT_TRUE(list.ok());
    const auto removed = identities_removed_here(list.value(), rendered, store.get());
    EXPECT_EQ(removed.contains(hex_encode(uid)), c.refusal.has_value());
  }

  // A second key this core holds and the document still lists: it stands.
  core.find(uid)->more_keys = {kLaptop};
  EXPECT_EQ(removed_device_refusal(core.call(), rendered, store.get(), uid), std::nullopt);
  // A contact's identity is never one this device acts for.
  core.find(uid)->more_keys.clear();
  core.find(uid)->own = false;
  EXPECT_EQ(removed_device_refusal(core.call(), rendered, store.get(), uid), std::nullopt);
  // A core that cannot be asked refuses nothing here; it decides itself.
  core.find(uid)->own = true;
  EXPECT_EQ(removed_device_refusal([](const std::string&, cbor::Value) -> Result<cbor::Value, std::string> {
              return err(std::string("request timed out"));
            }, rendered, store.get(), uid),
            std::nullopt);
}

// A removed device cannot remove a contact of that identity: the core would
// take it out of the identity here, and the mark would count nowhere else.
TEST_F(SignerRemovalFixture, ARemovedDeviceCannotRemoveTheIdentitysContacts) {
  const Bytes carol(32, 0xCA), erin(32, 0xE1);
  core.find(uid)->contacts = {carol};
  EXPECT_EQ(contact_removal_refusal(core.call(), rendered, store.get(), carol), std::nullopt);
  ASSERT_NO_FATAL_FAILURE(edit(uid, pull(kDevice), kLaptop));
  EXPECT_EQ(contact_removal_refusal(core.call(), rendered, store.get(), carol),
            "This device was removed from Ann and can no longer act for it.");
  EXPECT_EQ(contact_removal_refusal(core.call(), rendered, store.get(), erin), std::nullopt);
}

}  // namespace
}  // namespace velk::dashboard::testing
