#include "relay_fixture.h"

#include "fixed_address_discovery.h"
#include "velk/core/config.h"
#include "velk/core/net/connection.h"
#include "velk/core/relay/identity_hooks.h"
#include "velk_endpoints.h"

namespace velk_test {
namespace {

const bytes kSession{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

TEST_F(relay_clients, HelloSessionIdInTwoReadsAndOwnRelayTransportOnce) {
  relays->add(endpoint.c_str());
  ASSERT_EQ(relays->clients().size(), 1u);
  EXPECT_EQ(first().state, VELK_RELAY_INITIAL);
  tick();
  EXPECT_EQ(first().state, VELK_RELAY_CONNECTING);
  int control = accept_one();
  ASSERT_GE(control, 0);
  bytes hello = take(control, 67);
  ASSERT_EQ(hello.size(), 67u);
  EXPECT_EQ(bytes(hello.begin(), hello.begin() + 3), (bytes{'V', '.', 0x16}));
  EXPECT_EQ(0, std::memcmp(&hello[3], uid_a, 32));
  EXPECT_EQ(0, std::memcmp(&hello[35], host_id, 32));
  EXPECT_EQ(first().state, VELK_RELAY_READ_SESSION_ID);

  put(control, bytes(kSession.begin(), kSession.begin() + 4));
  pump_until([&] { return ring_buffer_length(&first().ring) == 4; });
  EXPECT_EQ(first().state, VELK_RELAY_READ_SESSION_ID);
  put(control, bytes(kSession.begin() + 4, kSession.end()));
  ASSERT_TRUE(pump_until([&] { return first().state == VELK_RELAY_CONNECTED; }));
  EXPECT_EQ(bytes(first().session_id.begin(), first().session_id.end()), kSession);
  std::string url = "relay://" + endpoint;
  EXPECT_EQ(own_transports(uid_a), std::vector<std::string>{url});

  // The relay goes away; 11 s later the client is back and registers again.
  ::close(control);
  accepted.clear();
  ASSERT_TRUE(pump_until([&] { return first().state == VELK_RELAY_WAIT_RECONNECT; }));
  expect_retry_after(10);
  connect_first(kSession);
  EXPECT_EQ(own_transports(uid_a), std::vector<std::string>{url});  // still once
}

// The timing table on the core's clock: "." refreshes the 45-second limit,
// 46 s of silence closes, 11 s later a new connection starts.
TEST_F(relay_clients, KeepAlivesRefreshAndSilenceReconnects) {
  relays->add(endpoint.c_str());
  int control = connect_first(kSession);
  tick(30);
  put(control, {'.'});
  ASSERT_TRUE(pump_until([&] { return first().last_activity == core->seconds; }));
  tick(30);
  put(control, {'.'});
  ASSERT_TRUE(pump_until([&] { return first().last_activity == core->seconds; }));
  tick(45);
  EXPECT_EQ(first().state, VELK_RELAY_CONNECTED);
  tick();
  EXPECT_EQ(first().state, VELK_RELAY_WAIT_RECONNECT);
  EXPECT_TRUE(log.contains("Relay control connection time-out"));
  EXPECT_EQ(first().fd, -1);
  expect_retry_after(10);
  tick();
  EXPECT_EQ(first().state, VELK_RELAY_CONNECTING);
  EXPECT_GE(accept_one(), 0);
}

// A relay that accepts and reads the hello but never sends the whole session
// id (nothing, 9 of its 10 bytes, or one byte every 29 s; a relay host gone
// right after the accept looks the same) holds the client no longer than
// 30 s from the hello, however it spaces its bytes: the client closes and
// dials again, as after a lost connection.
TEST_F(relay_clients, ARelayThatNeverSendsTheWholeSessionIdIsLeftAndDialledAgain) {
  relays->add(endpoint.c_str());
  tick();  // initial -> connecting
  const struct {
    const char* what;
    bytes at_once;
    bool drip;  // one more byte every 29 s
  } cases[] = {{"nothing", {}, false}, {"9 of 10 bytes", bytes(kSession.begin(), kSession.end() - 1), false},
               {"a byte every 29 s", {}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int control = accept_one();
    ASSERT_GE(control, 0);
    ASSERT_EQ(take(control, 67).size(), 67u);
    size_t sent = 0;
    auto send = [&](const bytes& b) {
      put(control, b);
      sent += b.size();
      ASSERT_TRUE(pump_until([&] { return ring_buffer_length(&first().ring) == sent; }));
    };
    if (!c.at_once.empty()) send(c.at_once);
    ASSERT_EQ(first().state, VELK_RELAY_READ_SESSION_ID);
    int waited = 0;
    for (; first().state == VELK_RELAY_READ_SESSION_ID && waited < 600; ++waited) {
      if (c.drip && waited % 29 == 28) send({static_cast<uint8_t>(waited)});
      tick();
    }
    EXPECT_EQ(waited, 31);
    EXPECT_EQ(first().state, VELK_RELAY_WAIT_RECONNECT);
    EXPECT_EQ(first().fd, -1);
    for (; first().state != VELK_RELAY_CONNECTING && waited < 1200; ++waited) tick();
    EXPECT_EQ(first().state, VELK_RELAY_CONNECTING) << "dialled again";
  }
}

TEST(RelayBackOff, WaitDoublesFromTenSecondsToFiveMinutes) {
  const std::pair<uint32_t, uint32_t> rows[] = {{0, 10},  {1, 10},  {2, 20},  {3, 40},       {4, 80},
                                                {5, 160}, {6, 300}, {7, 300}, {1000000, 300}};
  for (auto [failures, wait] : rows) EXPECT_EQ(velk_relay_reconnect_delay(failures), wait) << failures;
}

// A relay that refuses: the first failed attempt is one line naming the
// wait, the later ones are counted, and the waits double up to five
// minutes; the first answer writes the count and is logged once, and a
// connection lost after it is retried after 10 s again.
TEST_F(relay_clients, RefusingRelayIsTriedLessOftenThenItsAnswerIsLoggedOnce) {
  manual_monotonic_clock clock;
  // Bound but not listening: connections are refused until listen().
  int later = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(later, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t size = sizeof local;
  getsockname(later, reinterpret_cast<sockaddr*>(&local), &size);
  std::string refusing = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  relays->add(refusing.c_str());

  const uint32_t waits[] = {10, 20, 40, 80, 160, 300, 300};
  for (size_t i = 0; i < std::size(waits); ++i) {
    tick();
    EXPECT_EQ(first().state, VELK_RELAY_CONNECTING);
    ASSERT_TRUE(pump_until([&] { return first().state == VELK_RELAY_WAIT_RECONNECT; }));
    EXPECT_EQ(log.count("relay control connect() failed"), 1u) << log.str();
    expect_retry_after(static_cast<int>(waits[i]));
  }
  EXPECT_TRUE(log.contains("relay control connect() failed: Connection refused (relay " + refusing +
                           ", next try in 10 s)\n"))
      << log.str();
  EXPECT_FALSE(log.contains("Relay control connection fails"));

  ASSERT_EQ(listen(later, 8), 0);
  std::swap(listen_fd, later);  // the fake relay now answers on that port
  ::close(later);
  clock.advance_ms(120'000);
  connect_first(kSession);
  EXPECT_EQ(log.count("relay control connect() failed: Connection refused (relay " + refusing +
                      ") — repeated 6 more times in 120 s\nrelay control connected to " + refusing + "\n"),
            1u)
      << log.str();
  EXPECT_EQ(first().failures, 0u);

  for (int fd : accepted) ::close(fd);
  accepted.clear();
  ASSERT_TRUE(pump_until([&] { return first().state == VELK_RELAY_WAIT_RECONNECT; }));
  expect_retry_after(10);
}

// connect() that fails at once (the kernel refuses TCP to a broadcast
// address without sending anything) waits like a refusal; it was retried
// every other second, with a line each time. One line tells of it now.
TEST_F(relay_clients, ConnectFailingAtOnceWaitsLikeARefusal) {
  relays->add("255.255.255.255:40000");
  for (int i = 0; i < 60; ++i) {
    tick();
    if (i == 0) {
      EXPECT_EQ(first().state, VELK_RELAY_WAIT_RECONNECT);
      EXPECT_EQ(first().last_activity, core->seconds);
    }
  }
  // Attempts at seconds 1, 13 and 35 (waits of 10 and 20 s, then 40).
  EXPECT_EQ(first().failures, 3u);
  EXPECT_EQ(log.count("relay control connect() failed"), 1u) << log.str();
  EXPECT_TRUE(log.contains("relay control connect() failed: Network is unreachable (relay 255.255.255.255:40000, "
                           "next try in 10 s)"))
      << log.str();
}

// Connection attempts left unanswered: each is one failed attempt (the
// first logged, the rest counted), and each has its full 30 s from its own
// start, whatever the wait before it (past 30 s of back-off an attempt was
// closed on its first step).
TEST_F(relay_clients, UnansweredConnectTimesOutAsAFailedAttempt) {
  auto unserved = std::make_unique<velk_relay_client_list>(core.get(), pool, false);
  unserved->add(endpoint.c_str());
  const velk_relay_client& c = unserved->clients().front();
  const uint32_t waits[] = {10, 20, 40, 80};
  for (size_t attempt = 0; attempt <= std::size(waits); ++attempt) {
    SCOPED_TRACE(attempt);
    int waited = 0;
    for (; c.state != VELK_RELAY_CONNECTING && waited < 400; ++waited) {
      core->seconds++;
      unserved->tick();
    }
    if (attempt > 0) {
      EXPECT_EQ(waited, static_cast<int>(waits[attempt - 1]) + 2);
    }
    int connecting = 0;
    for (; c.state == VELK_RELAY_CONNECTING && connecting < 400; ++connecting) {
      core->seconds++;
      unserved->tick();
    }
    EXPECT_EQ(connecting, 31);
    EXPECT_EQ(c.state, VELK_RELAY_WAIT_RECONNECT);
    EXPECT_EQ(c.failures, attempt + 1);
  }
  EXPECT_EQ(log.count("relay control connect() failed: timed out"), 1u) << log.str();
}

// A core listing its LAN address gives it up for the relay as soon as the
// relay answers: a contact elsewhere would dial the host's direct address
// before any relay, and could not reach that one.
TEST_F(relay_clients, RelayTakesThePlaceOfTheLanAddress) {
  auto fixed = std::make_unique<fixed_address_discovery>();
  fixed->address = "10.9.9.9";
  core->services.discovery = std::move(fixed);
  core->broadcast = 1;
  core->services.listener->open(0, true, false);
  velk_core_refresh_own_hosts(core.get());
  std::string lan = "velk://10.9.9.9:" + std::to_string(core->listen_port);
  EXPECT_EQ(own_transports(uid_a), std::vector<std::string>{lan});
  relays->add(endpoint.c_str());
  connect_first(kSession);
  EXPECT_EQ(own_transports(uid_a), std::vector<std::string>{"relay://" + endpoint});
}

TEST_F(relay_clients, PeerWaitingOpensOneSessionConnection) {
  relays->add(endpoint.c_str());
  int control = connect_first(kSession);
  put(control, {'.', '.', ':'});
  int session = accept_one();
  ASSERT_GE(session, 0);
  bytes hello = take(session, 13);
  bytes expected{'V', '.', 0x17};
  expected.insert(expected.end(), kSession.begin(), kSession.end());
  EXPECT_EQ(hello, expected);
  int links = 0;
  for (int i = 0; i < pool->size(); ++i) {
    velk_connection* c = pool->at(i);
    if (c == nullptr) continue;
    links++;
    EXPECT_TRUE(c->via_relay);
    EXPECT_EQ(c->transport_state, VELK_TS_SERVER_WAIT_INITIAL);
    EXPECT_FALSE(c->outgoing);
  }
  EXPECT_EQ(links, 1);
  // No second session connection follows.
  pollfd p{listen_fd, POLLIN, 0};
  pump();
  EXPECT_EQ(::poll(&p, 1, 100), 0);
}

// A burst of "peer waiting" arrives faster than sessions connect: at most
// the relay's quota is opened at once, and the rest are opened in turn as
// earlier ones join their diallers, so each dialler still gets a session.
TEST_F(relay_clients, BurstOfPeerWaitingOpensSessionsInTurnWithinTheQuota) {
  relays->add(endpoint.c_str());
  int control = connect_first(kSession);
  const int burst = kVelkMaxUnfinishedPerSource + 4;
  put(control, bytes(burst, ':'));
  auto sessions = [&] {
    int n = 0;
    for (int i = 0; i < pool->size(); ++i) n += pool->at(i) != nullptr && pool->at(i)->relay_session ? 1 : 0;
    return n;
  };
  // Only the control link is served: every session stays on its way.
  for (int i = 0; i < 4 * burst && first().sessions_owed + sessions() < static_cast<uint32_t>(burst); ++i) {
    velk_poll_set set;
    relays->collect(set);
    if (::poll(set.entries().data(), set.entries().size(), 50) > 0) relays->serve(set);
  }
  EXPECT_EQ(sessions(), kVelkMaxUnfinishedPerSource);
  EXPECT_EQ(first().sessions_owed, 4u);
  for (int i = 0; i < burst; ++i) {
    int session = accept_one();
    ASSERT_GE(session, 0) << i;
    EXPECT_EQ(take(session, 13).size(), 13u) << i;
    put(session, {'V'});  // joined: the dialler's hello begins
    EXPECT_LE(sessions(), kVelkMaxUnfinishedPerSource) << i;
  }
  EXPECT_EQ(first().sessions_owed, 0u);
}

TEST_F(relay_clients, UnexpectedByteIsLoggedAndTheConnectionStays) {
  relays->add(endpoint.c_str());
  int control = connect_first(kSession);
  put(control, {'x'});
  ASSERT_TRUE(pump_until([&] { return log.contains("Relay error: Unexepected data"); }));
  EXPECT_EQ(first().state, VELK_RELAY_CONNECTED);
}

// The first connection of a record counts from when the record was made,
// not from core second 0 (which closed it on the first step of a core that
// had run for more than 30 s).
TEST_F(relay_clients, ConnectTimeoutCountsFromTheRecordsCreation) {
  auto unserved = std::make_unique<velk_relay_client_list>(core.get(), pool, false);
  tick(100);
  unserved->add(endpoint.c_str());
  unserved->tick();
  velk_relay_client& c = const_cast<velk_relay_client&>(unserved->clients().front());
  EXPECT_EQ(c.state, VELK_RELAY_CONNECTING);
  core->seconds = 130;
  unserved->tick();
  EXPECT_EQ(c.state, VELK_RELAY_CONNECTING);
  core->seconds = 131;
  unserved->tick();
  EXPECT_EQ(c.state, VELK_RELAY_WAIT_RECONNECT);
}

TEST_F(relay_clients, ClientsPerEndpointAndIdentity) {
  std::string url = "relay://" + endpoint;
  relays->add(endpoint.c_str());
  relays->add(url.c_str());  // the same endpoint as a URL
  EXPECT_EQ(relays->clients().size(), 1u);
  relays->add("1.2.3.4:0");  // does not parse: nothing
  relays->add("1.2.3.256:1");
  EXPECT_EQ(relays->clients().size(), 1u);

  uint8_t uid_b[32] = {0xB2};
  add_local(uid_b);
  relays->add_for_identity(uid_b);  // joins the relays in use
  ASSERT_EQ(relays->clients().size(), 2u);
  EXPECT_EQ(relays->endpoints(), (std::vector<std::string>{endpoint, endpoint}));
  // A save lists one endpoint per client.
  ASSERT_GT(velk_core_config_save(core.get()), 0);
  auto loaded = make_core();
  velk_core_config_load(loaded.get());
  ASSERT_EQ(loaded->relay_endpoint_count, 1);
  EXPECT_EQ(std::string(loaded->relay_endpoints[0]), endpoint);

  uint8_t uid_c[32] = {0xC3}, uid_d[32] = {0xD4};
  add_local(uid_c);
  add_local(uid_d);
  relays->add("10.9.8.7:40000");  // 4 local identities: nothing added
  EXPECT_EQ(relays->clients().size(), 2u);

  const uint8_t ip[4] = {127, 0, 0, 1};
  EXPECT_EQ(relays->remove(ip, relay_port), 2);
  EXPECT_EQ(relays->remove(ip, relay_port), 0);
  EXPECT_TRUE(relays->empty());

  core->no_outside_services = 1;  // -n: no relay clients at all
  relays->add_one(endpoint.c_str(), uid_a);
  EXPECT_TRUE(relays->empty());
}

// The clients of a removed identity go with it, idle or connected (the
// connection is closed); those of the other identity stay.
TEST_F(relay_clients, ClientsOfARemovedIdentityGoWithIt) {
  uint8_t uid_b[32] = {0xB2};
  add_local(uid_b);
  relays->add(endpoint.c_str());
  ASSERT_EQ(relays->clients().size(), 2u);
  velk_core_local_identity_removed(core.get(), uid_b);
  ASSERT_EQ(relays->clients().size(), 1u);
  EXPECT_EQ(0, std::memcmp(first().uid.data(), uid_a, 32));

  int control = connect_first(kSession);
  velk_core_local_identity_removed(core.get(), uid_a);
  EXPECT_TRUE(relays->empty());
  uint8_t byte;
  EXPECT_EQ(::recv(control, &byte, 1, 0), 0) << "the control connection is closed";
}

// A relay configured in velk.conf before any identity existed serves the
// first identity created, instead of the built-in default.
TEST_F(relay_clients, FirstIdentityTakesTheConfiguredRelays) {
  snprintf(core->relay_endpoints[0], kVelkRelayEndpointSize, "%s", endpoint.c_str());
  core->relay_endpoint_count = 1;
  relays->add_for_identity(uid_a);
  EXPECT_EQ(relays->endpoints(), std::vector<std::string>{endpoint});
  core->relay_endpoint_count = 0;
  const uint8_t ip[4] = {127, 0, 0, 1};
  relays->remove(ip, relay_port);
  relays->add_for_identity(uid_a);
  EXPECT_EQ(relays->endpoints(), std::vector<std::string>{VELK_DEFAULT_RELAY});
}

TEST(RelayStates, NamesForTheList) {
  const char* expected[] = {"initial", "connecting", "open", "read_session_id", "connected", "closing",
                            "wait_reconnect", "unknown"};
  for (int s = 0; s <= 7; ++s) EXPECT_STREQ(velk_relay_state_name(s), expected[s]);
  EXPECT_STREQ(velk_relay_state_name(-1), "unknown");
}

}  // namespace
}  // namespace velk_test
