// A signer removed from an identity document, with real cores: the removal
// travels with the document, every core of the identity and of its contacts
// drops the signer, its signatures no longer verify on a contact's core, and
// its links as the identity are refused.
#include "device_join.h"
#include <sodium.h>

#include "velk/document/hash.h"
#include "velk/document/hex.h"

namespace velk::dashboard::testing {
namespace {

Answer verify(Device& on, const cbor::ByteString& uid, const cbor::ByteString& signer_id) {
  return on.backend.core("identity.verify",
                         Value::array({Value::bytes(uid), Value::bytes(cbor::ByteString(32, 0x11)),
                                       Value::bytes(cbor::ByteString(64, 0x22)), Value::bytes(signer_id)}));
}

// {$push|$pull: {signers: signer}} on `uid`'s document, as the identity
// editor sends it.
Answer edit_signers(Device& on, const cbor::ByteString& uid, const char* op, Value signer) {
  return on.backend.call(
      "document.edit",
      Value::array({Value::bytes(uid), Value::map({{Value::text("hash"), Value::bytes(uid)}}),
                    Value::map({{Value::text(op), Value::map({{Value::text("signers"), std::move(signer)}})}})}));
}

Value signer_filter(const cbor::ByteString& signer_id) {
  return Value::map({{Value::text("signerId"), Value::bytes(signer_id)}});
}

// A signer's listing: its key and its id, the key's SHA-256.
cbor::ByteString id_of(const cbor::ByteString& key) {
  const document::Hash id = document::sha256_digest(key);
  return cbor::ByteString(id.bytes().begin(), id.bytes().end());
}
Value listing(const cbor::ByteString& key) {
  return Value::map({{Value::text("signerId"), Value::bytes(id_of(key))}, {Value::text("pubkey"), Value::bytes(key)}});
}

// The signer ids (hex) an identity lists, as the core (bytes) or the
// backend's view of the document (hex texts) gives them.
std::set<std::string> signer_ids(const Value& identity) {
  std::set<std::string> out;
  const Value* signers = at(identity, "signers");
  for (std::size_t i = 0; signers != nullptr && signers->is_array() && i < signers->as_array().size(); ++i) {
    const Value* id = signers->as_array()[i].find("signerId");
    if (id != nullptr && id->is_bytes()) out.insert(document::hex_encode(id->as_bytes()));
    if (id != nullptr && id->is_text()) out.insert(id->as_text());
  }
  return out;
}

std::set<std::string> core_signers(Device& on, const cbor::ByteString& uid) {
  return signer_ids(on.backend.core("identity.get", Value::array({Value::bytes(uid)})).data);
}

std::set<std::string> document_signers(Device& on, const cbor::ByteString& uid) {
  return signer_ids(identity_document(on, uid));
}

std::size_t passes(Device& on) { return count_of(on.backend.log(), "[mirror] pass\n"); }

TEST_F(TwoBackends, ASignerRemovedOnTheOwnersDeviceDoesNotVerifyOnAContactsCore) {
  const auto ann = a_->create_identity("Ann");
  const auto bob = b_->create_identity("Bob");
  ASSERT_NO_FATAL_FAILURE(befriend(*a_, ann, *b_, bob, "Bob"));
  ASSERT_NO_FATAL_FAILURE(befriend(*b_, bob, *a_, ann, "Ann"));
  Answer dialled = a_->backend.core("connection.connect", Value::array({Value::bytes(ann), Value::bytes(bob)}));
  ASSERT_TRUE(dialled.ok) << dialled.code << " " << dialled.msg;

  // A signer B's core never holds (a contact's record is only cut down),
  // listed in Ann's document and then removed.
  const cbor::ByteString key(32, 0x5D), removed = id_of(key);
  for (const auto& [op, signer] : {std::pair{"$push", listing(key)}, std::pair{"$pull", signer_filter(removed)}}) {
    Answer edited = edit_signers(*a_, ann, op, signer);
    ASSERT_TRUE(edited.ok) << op << " " << edited.code << " " << edited.msg;
  }

  // Null while B knows nothing of the signer; false once Ann's document,
  // with the signer removed, has reached B.
  Answer checked;
  EXPECT_TRUE(eventually([&] { return (checked = verify(*b_, ann, removed)).data == Value::boolean(false); },
                         std::chrono::seconds(90)))
      << checked.code << " " << checked.msg << " " << cbor::diagnostic(checked.data) << a_->backend.log()
      << b_->backend.log();
  // A signer Ann's document never listed stays unknown.
  Answer unknown = verify(*b_, ann, cbor::ByteString(32, 0x6E));
  ASSERT_TRUE(unknown.ok) << unknown.code << " " << unknown.msg;
  EXPECT_TRUE(unknown.data.is_null()) << cbor::diagnostic(unknown.data);
}

// Three backends, A, B and C; C's state folder too is kept when `run_` is
// set before SetUp.
class ThreeBackends : public TwoBackends {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TwoBackends::SetUp());
    c_ = std::make_unique<Device>(root_ / "c", run_);
    ASSERT_NO_FATAL_FAILURE(c_->start());
  }
  void TearDown() override {
    c_.reset();
    TwoBackends::TearDown();
  }
  std::string logs() const {
    return "\n---- A ----\n" + a_->backend.log() + "\n---- B ----\n" + b_->backend.log() + "\n---- C ----\n" +
           c_->backend.log();
  }
  std::unique_ptr<Device> c_;
};

// Ann's devices A and B, and her contact Carol on C. Each backend reports
// its mirror passes.
class AnnsDevicesAndAContact : public ThreeBackends {
 protected:
  void SetUp() override {
    ::setenv("VELK_MIRROR_LOG", "1", 1);
    ThreeBackends::SetUp();
  }
};

TEST_F(AnnsDevicesAndAContact, ASignerRemovedOnOneDeviceLeavesEveryCoreAndIsRefused) {
  const auto ann = a_->create_identity("Ann");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann));
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann, "Ann", *b_));
  const auto carol = c_->create_identity("Carol");
  ASSERT_NO_FATAL_FAILURE(befriend(*a_, ann, *c_, carol, "Carol"));
  ASSERT_NO_FATAL_FAILURE(befriend(*c_, carol, *a_, ann, "Ann"));
  Answer dialled = c_->backend.core("connection.connect", Value::array({Value::bytes(carol), Value::bytes(ann)}));
  ASSERT_TRUE(dialled.ok) << dialled.code << " " << dialled.msg;

  // B signs for Ann. Carol's core holds only the signer of Ann's invitation,
  // so it asks its backend, which knows B's signer from Ann's document.
  const cbor::ByteString data(32, 0x44), claim(8, 0x43);
  Answer made = b_->backend.core("identity.sign", Value::array({Value::bytes(ann), Value::bytes(data), Value::bytes(claim)}));
  const Value* id = at(made.data, "signerId");
  const Value* sign = at(made.data, "sign");
  ASSERT_TRUE(made.ok && id != nullptr && id->is_bytes() && sign != nullptr && sign->is_bytes()) << made.msg;
  const cbor::ByteString b_signer = id->as_bytes();
  const std::string b_hex = document::hex_encode(b_signer);
  const auto checked_on_c = [&] {
    return c_->backend
        .core("identity.verify", Value::array({Value::bytes(ann), Value::bytes(data), *sign, Value::bytes(b_signer),
                                                Value::bytes(claim)}))
        .data;
  };
  ASSERT_TRUE(eventually([&] { return checked_on_c() == Value::boolean(true); }, kSettle)) << logs();
  ASSERT_TRUE(core_signers(*a_, ann).contains(b_hex));

  // A link of B as Ann, either way.
  const auto linked_from_b = [&] {
    Answer links = a_->backend.core("connection.list");
    for (std::size_t i = 0; links.ok && links.data.is_array() && i < links.data.as_array().size(); ++i) {
      const Value* rhid = links.data.as_array()[i].find("rhid");
      if (rhid != nullptr && rhid->is_bytes() && rhid->as_bytes() == b_->host_id) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(linked_from_b, kSettle)) << logs();

  // On A, Ann removes B's signer as the identity editor does.
  Answer removed = edit_signers(*a_, ann, "$pull", signer_filter(b_signer));
  ASSERT_TRUE(removed.ok) << removed.code << " " << removed.msg;
  EXPECT_TRUE(eventually([&] { return !core_signers(*a_, ann).contains(b_hex); }, kSettle)) << logs();
  // The link B had as Ann ends with the signer.
  EXPECT_TRUE(eventually([&] { return !linked_from_b(); }, kSettle)) << logs();
  for (Device* device : {a_.get(), c_.get()}) {
    EXPECT_TRUE(eventually([&] { return !document_signers(*device, ann).contains(b_hex); }, kSettle)) << logs();
  }
  EXPECT_TRUE(eventually([&] { return checked_on_c() == Value::boolean(false); }, kSettle)) << logs();

  // A core that still holds the signer (another admin app added it back):
  // A's pass leaves the document as it is and takes the signer out again.
  const std::size_t passes_before = passes(*a_);
  const cbor::ByteString b_key = [&] {
    Answer exported = b_->backend.core("identity.export", Value::array({Value::bytes(ann)}));
    const Value* signers = at(exported.data, "signers");
    for (std::size_t i = 0; signers != nullptr && signers->is_array() && i < signers->as_array().size(); ++i) {
      const Value& s = signers->as_array()[i];
      if (const Value* sid = s.find("signerId"); sid != nullptr && sid->is_bytes() && sid->as_bytes() == b_signer) {
        if (const Value* key = s.find("pubkey"); key != nullptr && key->is_bytes()) return key->as_bytes();
      }
    }
    return cbor::ByteString{};
  }();
  ASSERT_EQ(b_key.size(), 32u);
  Answer put_back = a_->backend.core("identity.signer.add", Value::array({Value::bytes(ann), Value::bytes(b_key)}));
  ASSERT_TRUE(put_back.ok) << put_back.code << " " << put_back.msg;
  EXPECT_TRUE(eventually([&] { return passes(*a_) > passes_before && !core_signers(*a_, ann).contains(b_hex); },
                         kSettle))
      << logs();
  // And a pass on Carol's device.
  const std::size_t c_passes = passes(*c_);
  Answer renamed = c_->backend.core("identity.update", Value::array({Value::bytes(carol),
                                                                      Value::map({{Value::text("name"), Value::text("Carol")}})}));
  ASSERT_TRUE(renamed.ok) << renamed.code << " " << renamed.msg;
  EXPECT_TRUE(eventually([&] { return passes(*c_) > c_passes; }, kSettle)) << logs();
  for (Device* device : {a_.get(), c_.get()}) EXPECT_FALSE(document_signers(*device, ann).contains(b_hex)) << logs();

  // B, still running with its key, dials A as Ann and is refused: A's core
  // names it a removed device of Ann, once however often B dials.
  Answer redial = b_->backend.core("connection.connect", Value::array({Value::bytes(ann), Value::bytes(ann)}));
  ASSERT_TRUE(redial.ok) << redial.code << " " << redial.msg;
  EXPECT_TRUE(eventually([&] { return count_of(a_->backend.log(), "is a removed device of 'Ann'") == 1; }, kSettle))
      << logs();
  EXPECT_EQ(count_of(a_->backend.log(), "likely a stale contact"), 0u) << logs();
  EXPECT_FALSE(linked_from_b());
  // B's page goes on working.
  EXPECT_TRUE(b_->backend.call("identity.list").ok);
}

// Ann's devices A, B and a third one on C, each able to stop and come back
// on its state.
class ThreeDevicesOnState : public ThreeBackends {
 protected:
  void SetUp() override {
    run_ = "state";
    ThreeBackends::SetUp();
  }
};

TEST_F(ThreeDevicesOnState, ADeviceBackWithTheOldDocumentDropsTheSignerRemovedMeanwhile) {
  const auto ann = a_->create_identity("Ann");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann));
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann, "Ann", *b_));
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann, "Ann", *c_));
  Answer made = b_->backend.core("identity.sign", Value::array({Value::bytes(ann), Value::bytes(cbor::ByteString(8, 0x44))}));
  const Value* id = at(made.data, "signerId");
  ASSERT_TRUE(made.ok && id != nullptr && id->is_bytes()) << made.msg;
  const cbor::ByteString b_signer = id->as_bytes();
  const std::string b_hex = document::hex_encode(b_signer);
  ASSERT_TRUE(eventually([&] { return core_signers(*c_, ann).contains(b_hex); }, kSettle)) << logs();

  // C is away while A removes B.
  c_->backend.kill_now();
  Answer removed = edit_signers(*a_, ann, "$pull", signer_filter(b_signer));
  ASSERT_TRUE(removed.ok) << removed.code << " " << removed.msg;
  ASSERT_TRUE(eventually([&] { return !core_signers(*a_, ann).contains(b_hex); }, kSettle)) << logs();

  // C comes back with the document that lists B and dials A.
  c_ = std::make_unique<Device>(root_ / "c", run_);
  ASSERT_NO_FATAL_FAILURE(c_->start());
  ASSERT_TRUE(document_signers(*c_, ann).contains(b_hex));
  Answer dialled = c_->backend.core("connection.connect", Value::array({Value::bytes(ann), Value::bytes(ann)}));
  ASSERT_TRUE(dialled.ok) << dialled.code << " " << dialled.msg;
  EXPECT_TRUE(eventually([&] { return !core_signers(*c_, ann).contains(b_hex); }, kSettle)) << logs();
  EXPECT_FALSE(document_signers(*c_, ann).contains(b_hex));
  EXPECT_FALSE(document_signers(*a_, ann).contains(b_hex));
  EXPECT_FALSE(core_signers(*a_, ann).contains(b_hex));
}


// Ann's devices A, B and C, C joining after B's removal, and her contact
// Carol on D, added after it too.
class AnnsDevicesAndALaterContact : public ThreeBackends {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ThreeBackends::SetUp());
    d_ = std::make_unique<Device>(root_ / "d", run_);
    ASSERT_NO_FATAL_FAILURE(d_->start());
  }
  void TearDown() override {
    d_.reset();
    ThreeBackends::TearDown();
  }
  std::string all_logs() const { return logs() + "\n---- D ----\n" + d_->backend.log(); }

  // A note of Ann's that any of her signers may edit, shared with Carol.
  Value note(const std::string& title) const {
    const Value users = Value::map({{Value::text(document::hex_encode(ann_)), Value::boolean(true)},
                                    {Value::text(document::hex_encode(carol_)), Value::boolean(true)}});
    return Value::map({{Value::text("title"), Value::text(title)},
                       {Value::text("share"), Value::map({{Value::text("users"), users}})},
                       {Value::text("write"), Value::map({{Value::text("*"), Value::text("any")}})}});
  }
  cbor::ByteString add_note(Device& on, const std::string& title) {
    Answer added = on.backend.call("document.add", Value::array({Value::bytes(ann_), Value::text("note"), note(title)}));
    EXPECT_TRUE(added.ok && added.data.is_bytes()) << added.code << " " << added.msg;
    return added.ok && added.data.is_bytes() ? added.data.as_bytes() : cbor::ByteString{};
  }
  void set_field(Device& on, const cbor::ByteString& hash, const char* name, const std::string& value) {
    Answer edited = on.backend.call(
        "document.edit",
        Value::array({Value::bytes(ann_), Value::bytes(hash),
                      Value::map({{Value::text("$set"), Value::map({{Value::text(name), Value::text(value)}})}})}));
    ASSERT_TRUE(edited.ok) << name << " " << edited.code << " " << edited.msg;
  }
  // The text field `name` of the document on `on`; empty when either is missing.
  static std::string field(Device& on, const cbor::ByteString& hash, const char* name = "title") {
    Answer got = on.backend.call("document.get", Value::array({Value::bytes(hash)}));
    const Value* v = got.ok && got.data.is_map() ? got.data.find(name) : nullptr;
    return v != nullptr && v->is_text() ? v->as_text() : std::string();
  }

  std::unique_ptr<Device> d_;
  cbor::ByteString ann_, carol_;
};

TEST_F(AnnsDevicesAndALaterContact, KeepTheRemovedDevicesEarlierWorkAndNothingItWritesLater) {
  ann_ = a_->create_identity("Ann");
  carol_ = d_->create_identity("Carol");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann_));
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann_, "Ann", *b_));

  // B writes nB and a field of A's nA; A edits nB.
  const auto n_a = add_note(*a_, "nA");
  ASSERT_TRUE(eventually([&] { return field(*b_, n_a) == "nA"; }, kSettle)) << all_logs();
  const auto n_b = add_note(*b_, "nB");
  ASSERT_NO_FATAL_FAILURE(set_field(*b_, n_a, "fromB", "b"));
  ASSERT_TRUE(eventually([&] { return field(*a_, n_b) == "nB" && field(*a_, n_a, "fromB") == "b"; }, kSettle))
      << all_logs();
  ASSERT_NO_FATAL_FAILURE(set_field(*a_, n_b, "fromA", "a"));

  // A removes B, then edits both notes and adds nA2.
  Answer made = b_->backend.core("identity.sign", Value::array({Value::bytes(ann_), Value::bytes(cbor::ByteString(8, 0x44))}));
  const Value* id = at(made.data, "signerId");
  ASSERT_TRUE(made.ok && id != nullptr && id->is_bytes()) << made.msg;
  const std::string b_hex = document::hex_encode(id->as_bytes());
  Answer removed = edit_signers(*a_, ann_, "$pull", signer_filter(id->as_bytes()));
  ASSERT_TRUE(removed.ok) << removed.code << " " << removed.msg;
  ASSERT_TRUE(eventually([&] { return !core_signers(*a_, ann_).contains(b_hex); }, kSettle)) << all_logs();
  ASSERT_NO_FATAL_FAILURE(set_field(*a_, n_a, "title", "nA 2"));
  ASSERT_NO_FATAL_FAILURE(set_field(*a_, n_b, "title", "nB 2"));
  const auto n_a2 = add_note(*a_, "nA2");

  // C joins Ann and Carol becomes her contact; A goes on writing. B, still
  // running, writes after its removal.
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann_, "Ann", *c_));
  ASSERT_NO_FATAL_FAILURE(befriend(*a_, ann_, *d_, carol_, "Carol"));
  ASSERT_NO_FATAL_FAILURE(befriend(*d_, carol_, *a_, ann_, "Ann"));
  Answer dialled = d_->backend.core("connection.connect", Value::array({Value::bytes(carol_), Value::bytes(ann_)}));
  ASSERT_TRUE(dialled.ok) << dialled.code << " " << dialled.msg;
  constexpr int kLater = 120;
  std::vector<std::uint64_t> sent;
  for (int i = 0; i < kLater; ++i) {
    sent.push_back(a_->backend.send("document.add", Value::array({Value::bytes(ann_), Value::text("note"),
                                                                  note("later " + std::to_string(i))})));
  }
  std::vector<cbor::ByteString> later;
  for (auto request : sent) {
    Answer added = a_->backend.reply(request);
    ASSERT_TRUE(added.ok && added.data.is_bytes()) << added.msg;
    later.push_back(added.data.as_bytes());
  }
  ASSERT_NO_FATAL_FAILURE(set_field(*a_, n_a, "title", "nA last"));
  const auto after_removal = add_note(*b_, "after removal");

  for (Device* device : {c_.get(), d_.get()}) {
    const auto has_everything = [&] {
      if (field(*device, n_b) != "nB 2" || field(*device, n_b, "fromA") != "a") return false;
      if (field(*device, n_a) != "nA last" || field(*device, n_a, "fromB") != "b") return false;
      if (field(*device, n_a2) != "nA2") return false;
      for (int i = 0; i < kLater; ++i) {
        if (field(*device, later[i]) != "later " + std::to_string(i)) return false;
      }
      return true;
    };
    EXPECT_TRUE(eventually(has_everything, kSettle)) << (device == c_.get() ? "C" : "D") << all_logs();
  }
  // By now B's note had every chance to travel; no device of Ann's and no
  // contact took it. Here every device refuses B's links, so this shows the
  // links cut; AnnsDevicesOneAway hands B's later work over through a device
  // that had not heard of the removal, where only the signature rule stands.
  for (Device* device : {a_.get(), c_.get(), d_.get()}) EXPECT_EQ(field(*device, after_removal), "") << all_logs();
}

}  // namespace
}  // namespace velk::dashboard::testing

namespace velk::dashboard::testing {
namespace {

// Ann's devices A, B and D, and C joining after B's removal; each can stop
// and come back on its state.
class AnnsDevicesOneAway : public ThreeBackends {
 protected:
  void SetUp() override {
    run_ = "state";
    ASSERT_NO_FATAL_FAILURE(ThreeBackends::SetUp());
    d_ = std::make_unique<Device>(root_ / "d", run_);
    ASSERT_NO_FATAL_FAILURE(d_->start());
  }
  void TearDown() override {
    d_.reset();
    ThreeBackends::TearDown();
  }
  std::string all_logs() const { return logs() + "\n---- D ----\n" + d_->backend.log(); }

  // Tells `on`'s core where Ann's devices `to` listen (and nothing else),
  // and has it link to them now.
  void link(Device& on, std::initializer_list<Device*> to) {
    const auto loopback = [](Device& device) {
      return Value::map({{Value::text("hostId"), Value::bytes(device.host_id)},
                         {Value::text("transports"),
                          Value::array({Value::text("velk://127.0.0.1:" + std::to_string(device.port))})}});
    };
    cbor::Array hosts{loopback(on)};
    for (Device* device : to) hosts.push_back(loopback(*device));
    Answer told = on.backend.core("identity.update",
                                  Value::array({Value::bytes(ann_), Value::map({{Value::text("hosts"),
                                                                                 Value::array(std::move(hosts))}})}));
    ASSERT_TRUE(told.ok) << told.code << " " << told.msg;
    Answer dialled = on.backend.core("connection.connect", Value::array({Value::bytes(ann_), Value::bytes(ann_)}));
    ASSERT_TRUE(dialled.ok) << dialled.code << " " << dialled.msg;
  }
  // A note of Ann's, shared with her devices.
  cbor::ByteString add_note(Device& on, const std::string& title) {
    const Value note = Value::map(
        {{Value::text("title"), Value::text(title)},
         {Value::text("share"),
          Value::map({{Value::text("users"),
                       Value::map({{Value::text(document::hex_encode(ann_)), Value::boolean(true)}})}})},
         {Value::text("write"), Value::map({{Value::text("*"), Value::text("any")}})}});
    Answer added = on.backend.call("document.add", Value::array({Value::bytes(ann_), Value::text("note"), note}));
    EXPECT_TRUE(added.ok && added.data.is_bytes()) << added.code << " " << added.msg;
    return added.ok && added.data.is_bytes() ? added.data.as_bytes() : cbor::ByteString{};
  }
  // The id of the signer `on`'s core signs Ann's entries with.
  cbor::ByteString own_signer(Device& on) const {
    Answer made = on.backend.core("identity.sign", Value::array({Value::bytes(ann_), Value::bytes(cbor::ByteString(8, 0x44))}));
    const Value* id = made.ok ? at(made.data, "signerId") : nullptr;
    EXPECT_TRUE(id != nullptr && id->is_bytes()) << made.code << " " << made.msg;
    return id != nullptr && id->is_bytes() ? id->as_bytes() : cbor::ByteString{};
  }
  static bool holds(Device& on, const cbor::ByteString& hash) {
    Answer got = on.backend.call("document.get", Value::array({Value::bytes(hash)}));
    return got.ok && got.data.is_map();
  }
  Value stored_identity(Device& on) const {
    Answer got = on.backend.call("document.get", Value::array({Value::bytes(ann_)}));
    return got.ok ? got.data : Value::null();
  }

  std::unique_ptr<Device> d_;
  cbor::ByteString ann_;
};

// B is removed while D and B are away. B, running again, adds a signer of its own
// to Ann's document and writes a note; D comes back, links to B first and
// takes both, then links to A and to C, which joined after the removal.
// No device lists B's signer or the new one, no core holds them, the
// document ends the same everywhere, and B's note reaches neither A nor C.
TEST_F(AnnsDevicesOneAway, ARemovedDeviceCannotAddASignerThroughADeviceThatMissedItsRemoval) {
  ann_ = a_->create_identity("Ann");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann_));
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann_, "Ann", *b_));
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann_, "Ann", *d_));
  const cbor::ByteString b_signer = own_signer(*b_);
  ASSERT_FALSE(b_signer.empty());
  const std::string b_hex = document::hex_encode(b_signer);
  const std::string d_hex = document::hex_encode(own_signer(*d_));
  // B must know D too before it goes: when D comes back it links to B alone,
  // and B's core refuses a link from a signer it does not hold.
  ASSERT_TRUE(eventually([&] { return core_signers(*d_, ann_).contains(b_hex); }, kSettle)) << all_logs();
  ASSERT_TRUE(eventually([&] { return core_signers(*b_, ann_).contains(d_hex); }, kSettle)) << all_logs();

  // D and B are away while A removes B (so that B does not hear of it: a
  // device that knows of its own removal writes no identity edit); C joins
  // after. B comes back and runs on; every core that has the removal
  // refuses its links.
  d_->backend.kill_now();
  b_->backend.kill_now();
  Answer removed = edit_signers(*a_, ann_, "$pull", signer_filter(b_signer));
  ASSERT_TRUE(removed.ok) << removed.code << " " << removed.msg;
  ASSERT_TRUE(eventually([&] { return !core_signers(*a_, ann_).contains(b_hex); }, kSettle)) << all_logs();
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann_, "Ann", *c_));
  b_ = std::make_unique<Device>(root_ / "b", run_);
  ASSERT_NO_FATAL_FAILURE(b_->start());

  // B adds a signer whose key it made, and writes a note.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  const cbor::ByteString new_key(pk, pk + sizeof pk);
  const document::Hash new_id = document::sha256_digest(new_key);
  const cbor::ByteString new_signer(new_id.bytes().begin(), new_id.bytes().end());
  const std::string new_hex = document::hex_encode(new_signer);
  Answer planted = edit_signers(*b_, ann_, "$push",
                                Value::map({{Value::text("signerId"), Value::bytes(new_signer)},
                                            {Value::text("pubkey"), Value::bytes(new_key)},
                                            {Value::text("name"), Value::text("planted")}}));
  ASSERT_TRUE(planted.ok) << planted.code << " " << planted.msg;
  const auto b_note = add_note(*b_, "from B after its removal");

  // D comes back and links to B alone: it takes B's work.
  d_ = std::make_unique<Device>(root_ / "d", run_);
  ASSERT_NO_FATAL_FAILURE(d_->start());
  ASSERT_NO_FATAL_FAILURE(link(*d_, {b_.get()}));
  ASSERT_TRUE(eventually([&] { return holds(*d_, b_note); }, kSettle)) << all_logs();

  // Then D links to A and C, and writes a note of its own after B's.
  ASSERT_NO_FATAL_FAILURE(link(*d_, {a_.get(), c_.get()}));
  const auto d_note = add_note(*d_, "from D");
  for (Device* device : {a_.get(), c_.get()}) {
    EXPECT_TRUE(eventually([&] { return holds(*device, d_note); }, kSettle)) << all_logs();
  }

  const auto settled = [&] {
    const Value reference = stored_identity(*a_);
    for (Device* device : {a_.get(), c_.get(), d_.get()}) {
      const auto listed = document_signers(*device, ann_);
      const auto held = core_signers(*device, ann_);
      if (listed.contains(new_hex) || listed.contains(b_hex) || held.contains(new_hex) || held.contains(b_hex)) {
        return false;
      }
      if (stored_identity(*device) != reference || reference.is_null()) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(settled, kSettle)) << cbor::diagnostic(stored_identity(*a_)) << "\n"
                                            << cbor::diagnostic(stored_identity(*c_)) << "\n"
                                            << cbor::diagnostic(stored_identity(*d_)) << all_logs();
  // What B wrote after its removal came to A and C before D's note did, and
  // was refused.
  for (Device* device : {a_.get(), c_.get()}) EXPECT_FALSE(holds(*device, b_note)) << all_logs();
}

}  // namespace
}  // namespace velk::dashboard::testing
