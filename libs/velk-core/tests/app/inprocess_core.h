// A core context in this process serving app slots over socket pairs, with
// no loop: the test apps' pump reads each slot and feeds its bytes in.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app_client.h"
#include "cbor_build.h"
#include "cbor_diag.h"
#include "test_support.h"
#include "velk/core/app/app_admin_requests.h"
#include "velk/core/app/app_auth.h"
#include "velk/core/app/app_registry.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/app/app_slots.h"
#include "velk/core/app/app_store.h"
#include "velk/core/app/app_transports.h"
#include "velk/core/rpc_server.h"

namespace velk_test {

// Test and core share one thread: a client waiting for input calls pump(), which handles what the
// slots received before the client polls its own end. Slot, login and registry state lives outside
// the fixture, so it is cleared before and after each test.
class inprocess_core : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(velk_app_slots_allocate_rings(), 0);
    forget_everything();
    velk_core_app_rpc_init(core.get());
  }

  // Slots are dropped while the core still exists and before the reset; the loop covers every
  // index, connected or not.
  void TearDown() override {
    for (int i = 0; i < kVelkAppSlots; ++i) velk_app_slot_drop(core.get(), i);
    forget_everything();
    if (core->app_server != nullptr) velk_rpc_server_destroy(core->app_server);
  }

  static void forget_everything() {
    velk_app_slots_reset();
    velk_app_auth_reset();
    velk_app_registry_reset();
    velk_app_perms_reset();
    velk_admin_requests_reset();
    velk_app_transports_reset();
  }

  // Serves every connected slot once: what the loop does each turn.
  void pump() {
    for (int i = 0; i < kVelkAppSlots; ++i) {
      velk_app_slot* s = velk_app_slot_at(i);
      if (!s->connected) continue;
      if (velk_app_slot_queued(i) > 0) velk_app_slot_flush(i);
      uint8_t buffer[65536];
      ssize_t n = read(s->fd, buffer, sizeof buffer);
      // The core's end is non-blocking, so an idle slot gives -1 and is passed over; 0 means the
      // client closed its end.
      if (n < 0) continue;
      if (n == 0) {
        velk_app_slot_drop(core.get(), i);
        continue;
      }
      velk_app_slot_input(core.get(), i, buffer, static_cast<size_t>(n));
      // The flag is tested again because the input call may itself have dropped the slot.
      if (s->connected && s->rx_state == VELK_APP_RX_CLOSING) velk_app_slot_drop(core.get(), i);
    }
  }

  // A test app on a new slot; transport -1 (plain socket), or in-process.
  std::unique_ptr<app_client> connect(const std::string& name, const bytes& seed = {},
                                      int transport = -1) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    // pump() reads every connected slot, so a blocking read on an idle one would hang the only
    // thread.
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    EXPECT_GE(velk_app_slot_take(pair[0], transport), 0);
    auto client = std::make_unique<app_client>(pair[1], pair[1], name, seed);
    client->pump = [this] { pump(); };
    return client;
  }

  std::unique_ptr<app_client> app(const std::string& name, bool admin,
                                  const std::string& expected = "approved",
                                  const std::vector<std::string>& protocols = {}) {
    auto client = connect(name);
    login_result r = client->login(protocols, admin);
    // A mismatch fails the test without stopping it, and the client is returned whatever the
    // status.
    EXPECT_EQ(r.status, expected) << r.reason << "\n" << log.str();
    return client;
  }

  log_capture log;
  temp_dir dir;
  // Declared last, so it is destroyed first, while the directory and the log still exist.
  std::unique_ptr<velk_core> core = make_core();
};

}  // namespace velk_test
