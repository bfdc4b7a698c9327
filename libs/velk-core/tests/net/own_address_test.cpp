// The core's own direct address in its own host entries: listed while the
// core accepts links and announces itself, replaced when the address
// changes, given up to a relay, refreshed on the core's driven clock.
#include "velk/core/net/own_address.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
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
 public:  // for the table rows' steps
  void SetUp() override {
    restart();
    add_local(uid_a);
    velk_core_host_id(core.get(), host_id);
  }

  // A core of its own in the test's directory, announcing itself, with no
  // listen socket yet, that has read the identity file as a new run would.
  void restart() {
    core = make_core();
    velk_core_connection_pool_init(core.get());
    auto fixed = std::make_unique<fixed_address_discovery>();
    discovery = fixed.get();
    core->services.discovery = std::move(fixed);
    discovery->address = "10.1.2.3";
    core->broadcast = 1;
    velk_core_config_load(core.get());  // the host key of the earlier run
    velk_identity_db_reload(velk_core_identities(core.get()));
  }

  void add_local(const uint8_t* uid) {
    store_local_identity(velk_core_identities(core.get()), uid);
    velk_core_refresh_own_hosts(core.get());
  }
  void open_listener() { core->services.listener->open(0, true, false); }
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

// An address an app lists beside the core's is the app's: refreshing
// changes only the core's own, in place, and a relay takes only that one's
// place.
TEST_F(OwnAddress, RefreshLeavesAnAppsAddressAlone) {
  open_listener();
  velk_own_address_start(core.get());
  velk_identity_db* ids = velk_core_identities(core.get());
  const std::string app = "velk://192.0.2.7:9";
  ASSERT_EQ(velk_identity_add_host_transport(ids, uid_a, host_id, app.c_str()), 0);
  discovery->address = "10.1.2.4";
  tick(kVelkOwnAddressRefreshSeconds);
  EXPECT_EQ(own_transports(uid_a), (list{url("10.1.2.4"), app}));
  velk_identity_add_host_transport(ids, uid_a, host_id, "relay://127.0.0.1:40000");
  velk_core_refresh_own_address(core.get());
  EXPECT_EQ(own_transports(uid_a), (list{app, "relay://127.0.0.1:40000"}));
}

// A later run that lists no address, with broadcasts off (-b) as without a
// listen socket (-o), drops the one an earlier run added, known from the
// identity file; an app's address stays.
TEST_F(OwnAddress, StartListingNoneDropsOnlyTheAddressAnEarlierRunAdded) {
  struct row {
    const char* what;
    uint8_t uid[32];
    bool listening;
    uint8_t broadcast;
  };
  const row rows[] = {{"-b", {0xC1}, true, 0}, {"-o", {0xC2}, false, 1}};
  const std::string app = "velk://192.0.2.7:9";
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    restart();
    add_local(r.uid);
    open_listener();
    velk_own_address_start(core.get());
    velk_identity_add_host_transport(velk_core_identities(core.get()), r.uid, host_id, app.c_str());
    ASSERT_EQ(own_transports(r.uid), (list{url("10.1.2.3"), app}));

    restart();
    core->broadcast = r.broadcast;
    if (r.listening) open_listener();
    velk_own_address_start(core.get());
    EXPECT_EQ(own_transports(r.uid), list{app});
    tick(kVelkOwnAddressRefreshSeconds);
    EXPECT_EQ(own_transports(r.uid), list{app});
  }
}

// An identity file of an earlier version, which replaced every velk://
// address of its own entry with its own, marks none: the address it left
// goes at the first start under -b, and is replaced at the first refresh.
TEST_F(OwnAddress, AnEarlierVersionsAddressIsTakenAsTheCoresOwn) {
  struct row {
    const char* what;
    uint8_t broadcast;
    list before;
    list after;
  };
  const std::string relay = "relay://127.0.0.1:40000";
  const row rows[] = {{"-b", 0, {url("10.9.9.9"), relay}, {relay}},
                      {"-b, no relay", 0, {url("10.9.9.9")}, {}},
                      {"announcing", 1, {url("10.9.9.9")}, {"LAN"}}};  // this run's address
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    velk_identity_db* ids = velk_core_identities(core.get());
    velk_host* own = velk_identity_find_host(ids, uid_a, host_id);
    ASSERT_NE(own, nullptr);
    own->transport_count = 0;
    for (const std::string& t : r.before) {
      velk_copy_text(own->transports[own->transport_count++], kVelkTransportSize, t.c_str());
    }
    own->lan_transport[0] = '\0';
    own->lan_managed = 0;
    ASSERT_EQ(velk_identity_db_save(ids), 0);

    restart();
    core->broadcast = r.broadcast;
    open_listener();
    velk_own_address_start(core.get());
    list after = r.after;
    for (std::string& t : after) {
      if (t == "LAN") t = url("10.1.2.3");
    }
    EXPECT_EQ(own_transports(uid_a), after);
    restart();
    EXPECT_EQ(own_transports(uid_a), after);
    EXPECT_EQ(velk_identity_find_host(velk_core_identities(core.get()), uid_a, host_id)->lan_managed, 1)
        << "kept in the file";
  }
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
  velk_identity_add_host_transport(ids, uid_a, host_id, "velk://127.0.0.1:9");
  tick(kVelkOwnAddressRefreshSeconds);
  EXPECT_EQ(own_transports(uid_a), (list{"relay://127.0.0.1:40000", "velk://127.0.0.1:9"}));
}

// An app that lists the very address the core would list keeps it: the
// core neither lists it twice nor takes it for its own, so it stays when
// the core's address moves and when a later run lists none.
TEST_F(OwnAddress, AnAppsListingOfTheSameAddressStaysTheApps) {
  struct row {
    const char* what;
    void (*then)(OwnAddress&);
    bool core_lists_again;  // the core's new address, beside the app's
  };
  const row rows[] = {
      {"the address moves",
       [](OwnAddress& t) {
         t.discovery->address = "10.1.2.4";
         t.tick(kVelkOwnAddressRefreshSeconds);
       },
       true},
      {"a later run with -b",
       [](OwnAddress& t) {
         t.restart();
         t.core->broadcast = 0;
         t.open_listener();
         velk_own_address_start(t.core.get());
       },
       false},
      {"a later run with -o",
       [](OwnAddress& t) {
         t.restart();
         velk_own_address_start(t.core.get());
       },
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    restart();
    uint8_t uid[32] = {0xD1};
    add_local(uid);
    open_listener();
    const std::string app = url("10.1.2.3");
    ASSERT_EQ(velk_identity_add_host_transport(velk_core_identities(core.get()), uid, host_id, app.c_str()), 0);
    velk_own_address_start(core.get());
    ASSERT_EQ(own_transports(uid), list{app}) << "not listed twice";
    r.then(*this);
    EXPECT_EQ(own_transports(uid), (r.core_lists_again ? list{app, url("10.1.2.4")} : list{app}));
  }
}

// An app that reads the list, changes it and writes it back after the
// core's address moved brings back an address the core listed before: no
// longer the core's, it would stay for good and contacts would dial it. The
// core knows its earlier addresses, also across a restart, and takes it out.
TEST_F(OwnAddress, AnEarlierOwnAddressThatAnAppWritesBackIsTakenOut) {
  open_listener();
  velk_own_address_start(core.get());
  const list read_by_app = own_transports(uid_a);
  ASSERT_EQ(read_by_app, list{url("10.1.2.3")});
  discovery->address = "10.1.2.4";
  tick(kVelkOwnAddressRefreshSeconds);
  ASSERT_EQ(own_transports(uid_a), list{url("10.1.2.4")});

  const std::string app = "velk://192.0.2.7:9";
  auto write_back = [&] {
    velk_host h;
    std::memcpy(h.host_id, host_id, 32);
    for (const std::string& t : read_by_app) velk_copy_text(h.transports[h.transport_count++], kVelkTransportSize, t.c_str());
    velk_copy_text(h.transports[h.transport_count++], kVelkTransportSize, app.c_str());
    ASSERT_EQ(velk_identity_update_host(velk_core_identities(core.get()), uid_a, h), 0);
    ASSERT_EQ(own_transports(uid_a), (list{read_by_app[0], app}));
  };
  write_back();
  tick(kVelkOwnAddressRefreshSeconds);
  EXPECT_EQ(own_transports(uid_a), (list{url("10.1.2.4"), app}));

  restart();  // on another port, whose address is new too
  open_listener();
  discovery->address = "10.1.2.4";
  velk_own_address_start(core.get());
  write_back();
  tick(kVelkOwnAddressRefreshSeconds);
  EXPECT_EQ(own_transports(uid_a), (list{url("10.1.2.4"), app})) << "known from the identity file";
}

// A listen socket lost at run time takes the address with it at once; an
// app's address stays.
TEST_F(OwnAddress, ALostListenSocketWithdrawsTheAddress) {
  open_listener();
  velk_own_address_start(core.get());
  const std::string app = "velk://192.0.2.7:9";
  velk_identity_add_host_transport(velk_core_identities(core.get()), uid_a, host_id, app.c_str());
  ASSERT_EQ(own_transports(uid_a), (list{url("10.1.2.3"), app}));
  auto* listener = static_cast<velk_tcp_listen_socket*>(core->services.listener.get());
  int fd = listener->fd();
  ::close(fd);
  ASSERT_TRUE(listener->descriptor_closed(fd));
  EXPECT_EQ(own_transports(uid_a), list{app});
  tick(kVelkOwnAddressRefreshSeconds);
  EXPECT_EQ(own_transports(uid_a), list{app});
}

// A core on a port of its choosing (-P, as here) gets a new address each
// run, and a laptop one per network: after five runs an app's list read at
// the first one still brings back an address the core listed itself, and
// the core must know it for its own, or contacts dial it for good.
TEST_F(OwnAddress, AnAddressFromFiveRunsAgoThatAnAppWritesBackIsTakenOut) {
  open_listener();
  velk_own_address_start(core.get());
  const list read_by_app = own_transports(uid_a);
  ASSERT_EQ(read_by_app.size(), 1u);
  for (int run = 0; run < 5; ++run) {
    restart();
    open_listener();
    velk_own_address_start(core.get());
  }
  const std::string now = url("10.1.2.3");
  ASSERT_NE(now, read_by_app[0]);
  ASSERT_EQ(own_transports(uid_a), list{now});
  velk_host h;
  std::memcpy(h.host_id, host_id, 32);
  velk_copy_text(h.transports[h.transport_count++], kVelkTransportSize, read_by_app[0].c_str());
  ASSERT_EQ(velk_identity_update_host(velk_core_identities(core.get()), uid_a, h), 0);
  tick(kVelkOwnAddressRefreshSeconds);
  EXPECT_EQ(own_transports(uid_a), list{now}) << read_by_app[0] << " was the core's own, listed by it five runs ago";
}
}  // namespace
