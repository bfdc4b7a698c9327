// Two dashboard backends with real embedded cores on loopback (each
// `-n -b -l -p 0` with its own socket and state folder) and a test
// directory on loopback that both reach through DIRECTORY.
#pragma once

#include <stdlib.h>

#include "directory_server.h"
#include "two_backends_fixture.h"
#include "velk/dashboard/identity_views.h"

namespace velk::dashboard::testing {

// Generous: a loaded CI machine runs many cores at once.
constexpr std::chrono::seconds kSettle{90};

// An offline core publishes no transport of its own (only a relay would give
// it one). As a relay would, the test gives the core's own host its loopback
// address, so that a certificate taken from the directory can be dialled.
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

// The hash of the first mirrored request from `ruid`, once there is one.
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

class DirectoryTwoCores : public TwoBackends {
 protected:
  void SetUp() override {
    // The backends read DIRECTORY when they start, so the directory comes first.
    auto started = directory_server::DirectoryServer::start({});
    ASSERT_TRUE(started) << started.error();
    directory_ = std::move(started).value();
    const std::string url = "ws://127.0.0.1:" + std::to_string(directory_->port()) + "/";
    ::setenv("DIRECTORY", url.c_str(), 1);
    TwoBackends::SetUp();
  }
  void TearDown() override {
    TwoBackends::TearDown();
    if (directory_) directory_->stop();
  }

  static bool directory_connected(Device& device) {
    Answer status = device.backend.call("directory.status");
    const Value* connected = status.ok ? status.data.find("connected") : nullptr;
    return connected != nullptr && *connected == Value::boolean(true);
  }

  std::unique_ptr<directory_server::DirectoryServer> directory_;
};

}  // namespace velk::dashboard::testing
