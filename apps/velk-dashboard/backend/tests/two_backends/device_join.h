// Devices of one identity: a second backend joins an identity through a
// join window opened on the first, and what the tests read of them; four
// backends for the tests that need them.
#pragma once

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "two_backends_fixture.h"

namespace velk::dashboard::testing {

// Generous: a loaded CI machine runs many cores at once.
constexpr std::chrono::seconds kSettle{90};

inline std::string text_at(const Value& map, const char* key) {
  const Value* v = map.is_map() ? map.find(key) : nullptr;
  return v != nullptr && v->is_text() ? v->as_text() : std::string();
}

// Whether `on`'s core lists `contact` among `uid`'s contacts.
inline bool lists_contact(Device& on, const cbor::ByteString& uid, const cbor::ByteString& contact) {
  const Value listed = on.contacts(uid);
  for (std::size_t i = 0; listed.is_array() && i < listed.as_array().size(); ++i) {
    const Value* id = listed.as_array()[i].find("uid");
    if (id != nullptr && id->is_bytes() && id->as_bytes() == contact) return true;
  }
  return false;
}

// An offline core publishes no transport of its own (only a relay would give
// it one). As a relay would, the test gives the core's own host its loopback
// address, so that a certificate taken from it can be dialled.
inline void give_loopback_address(Device& device, const cbor::ByteString& uid) {
  const std::string transport = "velk://127.0.0.1:" + std::to_string(device.port);
  Value host = Value::map({{Value::text("hostId"), Value::bytes(device.host_id)},
                           {Value::text("transports"), Value::array({Value::text(transport)})}});
  Answer updated = device.backend.core(
      "identity.update", Value::array({Value::bytes(uid), Value::map({{Value::text("hosts"), Value::array({host})}})}));
  ASSERT_TRUE(updated.ok) << updated.code << " " << updated.msg;
  ASSERT_TRUE(eventually(
      [&] {
        return mentions(device.backend.core("identity.export", Value::array({Value::bytes(uid)})).data,
                        cbor::ByteString(transport.begin(), transport.end()));
      },
      kSettle))
      << device.backend.log();
}

// The identity document of `uid` as this backend shows it, or null.
inline Value identity_document(Device& device, const cbor::ByteString& uid) {
  Answer got = device.backend.call("identity.get", Value::array({Value::bytes(uid)}));
  return got.ok ? got.data : Value::null();
}

// The hash of the first mirrored request from `ruid` (of `kind` when given),
// once there is one.
inline std::optional<cbor::ByteString> request_hash(Device& device, const cbor::ByteString& ruid,
                                                    const char* kind = nullptr) {
  Answer listed = device.backend.call("request.list");
  if (!listed.ok || !listed.data.is_array()) return std::nullopt;
  for (const Value& r : listed.data.as_array()) {
    const Value* from = r.find("ruid");
    const Value* hash = r.find("hash");
    const Value* k = r.find("kind");
    if (kind != nullptr && (k == nullptr || !k->is_text() || k->as_text() != kind)) continue;
    if (from != nullptr && from->is_bytes() && from->as_bytes() == ruid && hash != nullptr && hash->is_bytes()) {
      return hash->as_bytes();
    }
  }
  return std::nullopt;
}

// The core's own entry for `uid` in its identity list, or null.
inline Value core_identity(Device& device, const cbor::ByteString& uid) {
  Answer listed = device.backend.core("identity.list");
  if (!listed.ok || !listed.data.is_array()) return Value::null();
  for (const Value& entry : listed.data.as_array()) {
    const Value* id = entry.find("uid");
    if (id != nullptr && id->is_bytes() && id->as_bytes() == uid) return entry;
  }
  return Value::null();
}

// `fresh` joins `uid` of `first` through a join window opened on `first`,
// which accepts; then `fresh` is told where both devices listen and pulls
// the identity's document. `first` must already have its loopback address
// (give_loopback_address).
inline void join_identity(Device& first, const cbor::ByteString& uid, const std::string& name, Device& fresh) {
  const auto temporary = fresh.create_identity("New device");
  Answer opened = first.backend.call("joinWindow.open", Value::array({Value::bytes(uid)}));
  ASSERT_TRUE(opened.ok) << opened.code << " " << opened.msg;
  const Value meta = Value::map({{Value::text("type"), Value::text("join-identity")},
                                 {Value::text("code"), Value::text(text_at(opened.data, "code"))}});
  Answer sent = fresh.backend.core(
      "identity.contact.request.send",
      Value::array({Value::bytes(temporary), first.invitation(uid, name), Value::bytes(encoded(meta))}));
  ASSERT_TRUE(sent.ok) << sent.code << " " << sent.msg << fresh.backend.log();
  std::optional<cbor::ByteString> hash;
  ASSERT_TRUE(eventually([&] { return (hash = request_hash(first, temporary, "join")).has_value(); }, kSettle))
      << first.backend.log() << fresh.backend.log();
  Answer accepted = first.backend.call("request.accept", Value::array({Value::bytes(*hash)}));
  ASSERT_TRUE(accepted.ok) << accepted.code << " " << accepted.msg;
  ASSERT_TRUE(eventually(
      [&] {
        const Value entry = core_identity(fresh, uid);
        const Value* own = at(entry, "privkey");
        return own != nullptr && *own == Value::boolean(true);
      },
      kSettle))
      << fresh.backend.log() << first.backend.log();
  // A joined core keeps the identity without its hosts, and offline cores
  // publish no address: as a relay would, the new device is told where
  // both devices are, and asked to link now.
  const auto loopback = [](Device& device) {
    return Value::map({{Value::text("hostId"), Value::bytes(device.host_id)},
                       {Value::text("transports"),
                        Value::array({Value::text("velk://127.0.0.1:" + std::to_string(device.port))})}});
  };
  Answer told = fresh.backend.core(
      "identity.update",
      Value::array({Value::bytes(uid),
                    Value::map({{Value::text("hosts"), Value::array({loopback(fresh), loopback(first)})}})}));
  ASSERT_TRUE(told.ok) << told.code << " " << told.msg;
  (void)fresh.backend.core("connection.check", Value::array({Value::integer(0)}));
  // The new device pulls the identity's document from the first one.
  ASSERT_TRUE(eventually([&] { return !identity_document(fresh, uid).is_null(); }, kSettle))
      << fresh.backend.log() << first.backend.log();
}

// Four backends A to D, each on a state folder of its own when `run_` is set
// before SetUp; the backends log their mirror's passes.
class FourDevices : public TwoBackends {
 protected:
  void SetUp() override {
    ::setenv("VELK_MIRROR_LOG", "1", 1);
    ASSERT_NO_FATAL_FAILURE(TwoBackends::SetUp());
    c_ = std::make_unique<Device>(root_ / "c", run_);
    ASSERT_NO_FATAL_FAILURE(c_->start());
    d_ = std::make_unique<Device>(root_ / "d", run_);
    ASSERT_NO_FATAL_FAILURE(d_->start());
  }
  void TearDown() override {
    c_.reset();
    d_.reset();
    TwoBackends::TearDown();
  }
  std::string logs() const {
    std::string out;
    const char* names[] = {"A", "B", "C", "D"};
    const Device* devices[] = {a_.get(), b_.get(), c_.get(), d_.get()};
    for (int i = 0; i < 4; ++i) out += std::string("\n---- ") + names[i] + " ----\n" + devices[i]->backend.log();
    return out;
  }
  std::unique_ptr<Device> c_, d_;
};

}  // namespace velk::dashboard::testing
