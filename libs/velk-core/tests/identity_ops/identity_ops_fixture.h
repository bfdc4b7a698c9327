// A core child process with an admin app logged in, and the helpers the
// identity operation tests share.
#pragma once

#include <mbedtls/sha256.h>
#include <sys/stat.h>

#include <fstream>

#include "../app/app_fixture.h"

namespace velk_test {
namespace identity_test {

inline bytes sha256(const bytes& in) {
  bytes out(32);
  // The last argument 0 selects SHA-256. A 1 would select SHA-224, which fills only 28 of the 32
  // bytes.
  mbedtls_sha256_ret(in.data(), in.size(), out.data(), 0);
  return out;
}

inline bool is_error(const bytes& frame, int code, const std::string& msg) {
  return int_at(frame, "data.code") == code && text_at(frame, "data.msg") == msg;
}

// The next "frame" push, passing over other pushes (peer announcements).
inline std::optional<bytes> next_frame(app_client& app, int timeout_ms) {
  // The timeout starts anew for each push, so a run of other pushes can stretch the whole wait
  // past timeout_ms.
  while (auto push = app.next_push(timeout_ms)) {
    if (text_at(*push, "type") == "frame") return push;
  }
  return std::nullopt;
}

// A text match on the printed frame: a "data": true nested deeper in the reply would count as
// well.
inline bool ack_true(const bytes& frame) { return diag(frame).find("\"data\": true") != std::string::npos; }

class identity_ops : public unix_core {
 protected:
  void SetUp() override {
    unix_core::SetUp();
    login();
  }

  // Also run again after a restart, where it replaces admin and host_id. A failed ASSERT leaves
  // only this function, so the calling test goes on with host_id unset or stale.
  void login() {
    admin = connect("dashboard", bytes(32, 7));
    login_result r = admin->login({"velk"}, true);
    ASSERT_EQ(r.status, "approved") << core.log();
    host_id = r.core_key;
  }

  // A non-admin app approved by the admin.
  std::unique_ptr<app_client> plain(const std::string& name, bytes* id = nullptr) {
    auto client = connect(name);
    login_result r = client->login({"notes"}, false);
    EXPECT_EQ(r.status, "pending");
    admin->call("app.approve", cb::array({cb::blob(r.app_id)}));
    // The approval arrives as two frames in this order. Both are taken here so that a test does
    // not find them in front of its own.
    EXPECT_EQ(text_at(client->read_frame().value_or(bytes{}), "auth.status"), "approved");
    EXPECT_EQ(text_at(client->read_frame().value_or(bytes{}), "signal"), "ready");
    if (id != nullptr) *id = r.app_id;
    return client;
  }

  bytes create(const std::string& name) {
    bytes reply = admin->call("identity.create", cb::array({cb::text(name)}));
    return bytes_at(reply, "data.uid");
  }

  // A file that cannot be opened reads as empty bytes, not as a failure, so callers check for
  // emptiness where it matters.
  bytes file(const char* name) const {
    std::ifstream in(core.dir() / name, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::unique_ptr<app_client> admin;
  bytes host_id;
};

}  // namespace identity_test
}  // namespace velk_test
