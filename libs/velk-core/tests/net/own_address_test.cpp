// The core's own direct address in its own host entries: listed while the
// core accepts links and announces itself, replaced when the address
// changes, given up to a relay, refreshed on the core's driven clock.
#include "velk/core/net/own_address.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixed_address_discovery.h"
#include "test_support.h"
#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/connection_pool.h"

using namespace velk_test;

namespace {

class OwnAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    core = make_core();
    velk_core_connection_pool_init(core.get());
    auto fixed = std::make_unique<fixed_address_discovery>();
    discovery = fixed.get();
    core->services.discovery = std::move(fixed);
    discovery->address = "10.1.2.3";
    core->broadcast = 1;
    add_local(uid_a);
    velk_core_host_id(core.get(), host_id);
  }

  void add_local(const uint8_t* uid) {
    store_local_identity(velk_core_identities(core.get()), uid);
    velk_core_refresh_own_hosts(core.get());
  }
  void open_listener() { core->services.listener->open(0, true); }
  std::string url(const std::string& ip) const { return "velk://" + ip + ":" + std::to_string(core->listen_port); }

  std::vector<std::string> own_transports(const uint8_t* uid) {
    std::vector<std::string> out;
    velk_host* own = velk_identity_find_host(velk_core_identities(core.get()), uid, host_id);
    for (int i = 0; own != nullptr && i < own->transport_count; ++i) out.push_back(own->transports[i]);
    return out;
  }
  void tick(int n) {
    for (int i = 0; i < n; ++i) velk_core_tick(core.get());
  }

  log_capture log;
  temp_dir dir;
  std::unique_ptr<velk_core> core;
  fixed_address_discovery* discovery = nullptr;
  uint8_t host_id[32] = {};
  uint8_t uid_a[32] = {0xA1};
  uint8_t uid_b[32] = {0xB2};
};

using list = std::vector<std::string>;

TEST_F(OwnAddress, ListedWhileAcceptingAndFollowsTheAddress) {
  velk_core_refresh_own_address(core.get());
  EXPECT_EQ(own_transports(uid_a), list{}) << "no listen socket yet";

  open_listener();
  velk_own_address_start(core.get());
  EXPECT_EQ(own_transports(uid_a), list{url("10.1.2.3")});
  EXPECT_EQ(velk_core_own_direct_url(core.get()), url("10.1.2.3"));
  add_local(uid_b);  // a new identity's own entry has it at once
  EXPECT_EQ(own_transports(uid_b), list{url("10.1.2.3")});

  discovery->address = "10.1.2.4";
  tick(kVelkOwnAddressRefreshSeconds - 1);
  EXPECT_EQ(own_transports(uid_a), list{url("10.1.2.3")});
  tick(1);
  EXPECT_EQ(own_transports(uid_a), list{url("10.1.2.4")});
  EXPECT_EQ(own_transports(uid_b), list{url("10.1.2.4")});

  discovery->address.clear();  // no IPv4 address on the default route
  tick(kVelkOwnAddressRefreshSeconds);
  EXPECT_EQ(own_transports(uid_a), list{});
}

// Without a listen socket (-o) nothing can dial the core: the address an
// earlier run listed goes at start, beside a relay too, and no other
// transport goes with it.
TEST_F(OwnAddress, CoreWithoutAListenSocketDropsAnEarlierAddress) {
  velk_identity_db* ids = velk_core_identities(core.get());
  add_local(uid_b);
  velk_identity_set_direct_transport(ids, uid_a, host_id, "velk://10.1.2.3:38001");
  velk_identity_add_host_transport(ids, uid_b, host_id, "relay://127.0.0.1:40000");
  velk_identity_add_host_transport(ids, uid_b, host_id, "velk://10.1.2.3:38001");
  velk_own_address_start(core.get());
  EXPECT_EQ(own_transports(uid_a), list{});
  EXPECT_EQ(own_transports(uid_b), list{"relay://127.0.0.1:40000"});
  tick(kVelkOwnAddressRefreshSeconds);
  EXPECT_EQ(own_transports(uid_a), list{});
}

// A relay takes the LAN address's place; an app-set address of a core that
// keeps its address from the LAN (-b) is left alone.
TEST_F(OwnAddress, GivesWayToARelayAndIsNotListedWithoutAnnouncements) {
  open_listener();
  velk_own_address_start(core.get());
  velk_identity_db* ids = velk_core_identities(core.get());
  velk_identity_add_host_transport(ids, uid_a, host_id, "relay://127.0.0.1:40000");
  velk_core_refresh_own_address(core.get());
  EXPECT_EQ(own_transports(uid_a), list{"relay://127.0.0.1:40000"});

  core->broadcast = 0;
  EXPECT_EQ(velk_core_own_direct_url(core.get()), "");
  velk_identity_set_direct_transport(ids, uid_a, host_id, "velk://127.0.0.1:9");
  tick(kVelkOwnAddressRefreshSeconds);
  EXPECT_EQ(own_transports(uid_a), (list{"relay://127.0.0.1:40000", "velk://127.0.0.1:9"}));
}

}  // namespace
