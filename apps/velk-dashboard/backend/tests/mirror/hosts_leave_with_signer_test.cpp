// A removed device's hosts leave with its signer: this device's mirror ties
// its own host entry to its signer, the removal takes the removed signer's
// hosts out of the document in the same edit, and neither a core that still
// lists such a host nor a restart brings it back; every core, a contact's
// too, drops it.
#include "signer_removal_fixture.h"
#include "velk/dashboard/hosts_left.h"

namespace velk::dashboard::testing {
namespace {

const Bytes kLaptopHost(32, 0x1A), kPhoneHost(32, 0x1B);

cbor::Value host_item(const Bytes& id, const std::string& name) { return map({{"hostId", b(id)}, {"name", t(name)}}); }

// In any order: writing an entry again moves it to the end.
std::multiset<std::string> host_ids(const std::vector<cbor::Value>& hosts) {
  std::multiset<std::string> out;
  for (const cbor::Value& h : hosts) out.insert(mirror_host_id(h).value_or("?"));
  return out;
}

std::multiset<std::string> host_ids(const cbor::Value& doc) {
  const cbor::Value* hosts = cbor_map_get(doc, "hosts");
  return hosts != nullptr && hosts->is_array() ? host_ids(hosts->as_array()) : std::multiset<std::string>{};
}

struct HostsLeaveWithSigner : SignerRemovalFixture {
  // Ann's three devices each list a host, in the document and in the core.
  void SetUp() override {
    SignerRemovalFixture::SetUp();
    edit(uid, map({{"$set", map({{"hosts", cbor::Value::array({host_item(core.host_id, "desk"), host_item(kLaptopHost, "laptop"),
                                                               host_item(kPhoneHost, "phone")})}})}}));
    core.find(uid)->hosts = {host_item(core.host_id, "desk"), host_item(kLaptopHost, "laptop"), host_item(kPhoneHost, "phone")};
  }
  const cbor::Value* entry(const Bytes& id) {
    static std::optional<cbor::Value> doc;
    doc = identity(uid);
    for (const cbor::Value& h : cbor_map_get(*doc, "hosts")->as_array()) {
      if (mirror_host_id(h) == hex_encode(id)) return &h;
    }
    return nullptr;
  }
  // What the laptop's own mirror writes on its device.
  void laptop_ties_its_host() {
    edit(uid, map({{"$pull", map({{"hosts", map({{"hostId", b(kLaptopHost)}})}})},
                   {"$push", map({{"hosts", map({{"hostId", b(kLaptopHost)}, {"signerId", b(kLaptop)}, {"name", t("laptop")}})}})}}));
  }
};

TEST_F(HostsLeaveWithSigner, ThisDevicesHostEntryNamesItsSignerOnce) {
  mirror_identities(env);
  const cbor::Value* desk = entry(core.host_id);
  ASSERT_NE(desk, nullptr);
  EXPECT_EQ(cbor_map_text_or_hex(*desk, "signerId"), hex_encode(kDevice));
  EXPECT_EQ(*cbor_map_get(*desk, "name"), t("desk"));
  // Only this device's entry: the others tie their own.
  EXPECT_FALSE(cbor_map_text_or_hex(*entry(kLaptopHost), "signerId"));
  const auto before = *identity(uid);
  mirror_identities(env);
  EXPECT_EQ(*identity(uid), before);
}

// The laptop's removal as the identity editor makes it: by its tie, or, for
// a host never tied (an identity from before ties), by the host's id.
TEST_F(HostsLeaveWithSigner, ARemovedDevicesHostLeavesEveryCoreAndComesNotBack) {
  for (const bool tied : {true, false}) {
    SCOPED_TRACE(tied ? "tied" : "never tied");
    TearDown();
    SetUp();
    if (tied) laptop_ties_its_host();
    const cbor::Value hosts_condition =
        tied ? map({{"signerId", b(kLaptop)}}) : map({{"hostId", b(kLaptopHost)}});
    edit(uid, map({{"$pull", map({{"signers", map({{"signerId", b(kLaptop)}})}, {"hosts", hosts_condition}})}}));
    const std::multiset<std::string> staying{hex_encode(core.host_id), hex_encode(kPhoneHost)};
    EXPECT_EQ(read_hosts_left(uid, store.get()), std::set<std::string>{hex_encode(kLaptopHost)});

    // The core still lists the laptop's host: the pass does not write it
    // back, and the push takes it out of the core; a restarted program too.
    for (int program = 0; program < 2; ++program) {
      CoreMirror mirror;
      mirror.pass(env);
      EXPECT_EQ(host_ids(*identity(uid)), staying) << program;
      EXPECT_EQ(host_ids(core.find(uid)->hosts), staying) << program;
    }

    // A contact's core that learnt Ann with the laptop's host drops it too.
    ScriptedCore contacts_core;
    CoreIdentity& ann = contacts_core.add(uid, false, "Ann");
    ann.hosts = {host_item(core.host_id, "desk"), host_item(kLaptopHost, "laptop"), host_item(kPhoneHost, "phone")};
    HostPusher{}.run(contacts_core.call(), rendered, store.get());
    EXPECT_EQ(host_ids(contacts_core.find(uid)->hosts), staying);
  }
}

// Added back, the device's host ties to its signer again and stays.
TEST_F(HostsLeaveWithSigner, ADeviceAddedBackKeepsItsHost) {
  laptop_ties_its_host();
  edit(uid, map({{"$pull", map({{"signers", map({{"signerId", b(kLaptop)}})}, {"hosts", map({{"signerId", b(kLaptop)}})}})}}));
  ASSERT_FALSE(read_hosts_left(uid, store.get())->empty());
  edit(uid, push(signer(kLaptopKey, "laptop")));
  laptop_ties_its_host();
  EXPECT_TRUE(read_hosts_left(uid, store.get())->empty());
}

}  // namespace
}  // namespace velk::dashboard::testing
