// Ann's identity with three devices (desk, this device; laptop; phone),
// held alike by her document and the scripted core, and the steps the
// removal tests take on it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mirror_fixture.h"
#include "velk/document/editing/update.h"
#include "velk/document/store_ops/edit.h"

namespace velk::dashboard::testing {

// Each device's key, and its signer's id.
inline const Bytes kDeviceKey(32, 0xD1), kLaptopKey(32, 0xD2), kPhoneKey(32, 0xD3), kNewKey(32, 0xD4);
inline const Bytes kDevice = signer_id_of(kDeviceKey), kLaptop = signer_id_of(kLaptopKey),
                   kPhone = signer_id_of(kPhoneKey), kNew = signer_id_of(kNewKey);

inline cbor::Value signer(const Bytes& key, const std::string& name) { return listing_of(key, name); }

struct SignerRemovalFixture : MirrorFixture {
  Bytes uid;

  // Ann's document and this core both hold three signers, this device's
  // first.
  void SetUp() override {
    MirrorFixture::SetUp();
    uid = add_identity(map({{"name", t("Ann")},
                            {"signers", cbor::Value::array({signer(kDeviceKey, "desk"), signer(kLaptopKey, "laptop"),
                                                            signer(kPhoneKey, "phone")})}}));
    CoreIdentity& ann = core.add(uid, true, "Ann");
    ann.signers = {signer(kDeviceKey, "desk"), signer(kLaptopKey, "laptop"), signer(kPhoneKey, "phone")};
    ann.device_signer = kDevice;
  }

  // An edit of `of`, made here or, `made_on`, on the device of that signer.
  void edit(const Bytes& of, const cbor::Value& update, std::optional<Bytes> made_on = std::nullopt) {
    auto parsed = document::parse_update(update);
    ASSERT_TRUE(parsed.ok());
    document::EditFilter filter{document::FilterPredicate::eq("hash", b(of))};
    signing->made_on = std::move(made_on);
    auto edited = document::edit(*store, std::move(filter), parsed.value(), of, std::nullopt);
    signing->made_on.reset();
    ASSERT_TRUE(edited.ok()) << edited.error().display();
  }
  static cbor::Value pull(const Bytes& id) { return map({{"$pull", map({{"signers", map({{"signerId", b(id)}})}})}}); }
  static cbor::Value push(const cbor::Value& item) { return map({{"$push", map({{"signers", item}})}}); }

  std::vector<Bytes> held(const Bytes& of) {
    std::vector<Bytes> out;
    for (const cbor::Value& s : core.find(of)->signers) out.push_back(cbor_map_get(s, "signerId")->as_bytes());
    return out;
  }
  static std::set<std::string> hex_set(std::initializer_list<Bytes> ids) {
    std::set<std::string> out;
    for (const Bytes& id : ids) out.insert(hex_encode(id));
    return out;
  }
  std::set<std::string> listed(const Bytes& of) {
    std::set<std::string> out;
    const auto doc = identity(of);
    for (const cbor::Value& s : cbor_map_get(*doc, "signers")->as_array()) {
      out.insert(cbor_map_get(s, "signerId")->as_text());
    }
    return out;
  }

  // Two mirror passes, then: the core and the document hold desk and phone,
  // and the history lists the laptop as removed.
  void expect_laptop_stays_removed() {
    for (int run = 0; run < 2; ++run) {
      mirror_identities(env);
      push_signers(env);
    }
    EXPECT_EQ(held(uid), (std::vector<Bytes>{kDevice, kPhone}));
    ASSERT_TRUE(identity(uid));
    EXPECT_EQ(listed(uid), hex_set({kDevice, kPhone}));
    const SignerHistory history = read_signer_history(rendered, uid);
    EXPECT_EQ(history.removed, hex_set({kLaptop}));
    EXPECT_EQ(history.current, hex_set({kDevice, kPhone}));
    EXPECT_EQ(core.count("identity.signer.add"), 0);
  }
};

}  // namespace velk::dashboard::testing
