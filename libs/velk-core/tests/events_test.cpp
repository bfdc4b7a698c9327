#include "velk/core/events.h"

#include <gtest/gtest.h>

#include "fake_pool.h"
#include "recording_apps.h"
#include "test_support.h"

namespace {

using velk_test::fake_pool;

using velk_test::recording_apps;

TEST(EventQueue, PopsInPushOrderAndNeverHoldsMoreThan400) {
  velk_test::log_capture log;
  velk_event_queue queue;
  EXPECT_EQ(queue.pop(), nullptr);
  for (int i = 0; i < 401; ++i) queue.push({i, nullptr});
  EXPECT_TRUE(log.contains("Event queue overflow.\n"));
  EXPECT_EQ(queue.count(), 400);
  for (int i = 0; i < 400; ++i) {
    const velk_core_event* e = queue.pop();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, i);  // the refused 401st never shows up
  }
  EXPECT_EQ(queue.pop(), nullptr);
  // Indices wrap: the queue keeps working after a full cycle.
  queue.push({7, nullptr});
  ASSERT_NE(queue.pop(), nullptr);
}

struct dispatch_fixture : ::testing::Test {
  dispatch_fixture() {
    core = velk_test::make_core();
    auto p = std::make_unique<fake_pool>(4);
    pool = p.get();
    core->services.pool = std::move(p);
    auto a = std::make_unique<recording_apps>();
    apps = a.get();
    core->services.apps = std::move(a);
  }
  void handle(int kind, velk_connection* conn) {
    velk_core_event e{kind, conn};
    velk_core_handle_event(core.get(), &e);
  }
  std::unique_ptr<velk_core> core;
  fake_pool* pool;
  recording_apps* apps;
};

TEST_F(dispatch_fixture, DataCloseAndUnknownKinds) {
  velk_test::log_capture log;
  velk_connection* c = pool->put(1, {});
  handle(0, c);
  handle(1, c);
  handle(3, c);
  handle(7, c);
  EXPECT_EQ(pool->calls, (std::vector<std::string>{"data 1", "data 1", "close 1"}));
  EXPECT_EQ(log.str(), "Uknown event type 7\n\r\n");
}

velk_connection_facts link(velk_transport_class transport, bool outgoing, uint8_t peer_host = 9) {
  velk_connection_facts f;
  f.connected = true;
  f.transport = transport;
  f.outgoing = outgoing;
  f.luid.fill(1);
  f.ruid.fill(2);
  f.rhid.fill(peer_host);
  return f;
}

TEST_F(dispatch_fixture, NewDirectConnectionReplacesRelayedOne) {
  pool->put(0, link(velk_transport_class::relayed, true));
  velk_connection* fresh = pool->put(2, link(velk_transport_class::direct_tcp, false));
  pool->calls.clear();
  handle(2, fresh);
  EXPECT_EQ(pool->calls, (std::vector<std::string>{"connected 2", "close 0", "peers 2"}));
  EXPECT_EQ(apps->signals, (std::vector<std::string>{"connection"}));
}

TEST_F(dispatch_fixture, LosingNewConnectionIsClosedWithoutSignal) {
  // Older outgoing, newer incoming, this host's id (zero) smaller than the
  // peer's: the incoming one was not opened by the smaller host and goes.
  pool->put(0, link(velk_transport_class::direct_tcp, true));
  velk_connection* fresh = pool->put(1, link(velk_transport_class::direct_tcp, false));
  pool->calls.clear();
  handle(2, fresh);
  EXPECT_EQ(pool->calls, (std::vector<std::string>{"connected 1", "close 1"}));
  EXPECT_TRUE(apps->signals.empty());
}

TEST_F(dispatch_fixture, EstablishedEventOfAReusedSlotIsIgnored) {
  velk_test::log_capture log;
  velk_connection_facts first = link(velk_transport_class::direct_tcp, true);
  first.connected = false;
  first.cid = 7;
  velk_connection* slot = pool->put(1, first);
  velk_core_event event{VELK_EVENT_ESTABLISHED, slot, 7};
  // The link goes and the slot is taken by the next one before the event
  // is handled: the new link is not the one whose handshake finished.
  velk_connection_facts next = first;
  next.cid = 8;
  pool->put(1, next);
  pool->calls.clear();
  velk_core_handle_event(core.get(), &event);
  EXPECT_TRUE(pool->calls.empty());
  EXPECT_TRUE(apps->signals.empty());
  // The event of the link in the slot now is handled.
  event.cid = 8;
  velk_core_handle_event(core.get(), &event);
  EXPECT_EQ(pool->calls, (std::vector<std::string>{"connected 1", "peers 1"}));
}

struct judge_case {
  const char* name;
  velk_connection_facts fresh;
  velk_connection_facts existing;
  uint8_t own_host;  // this host's id, every byte
  velk_duplicate_verdict verdict;
};

TEST(DuplicateRule, Verdicts) {
  using T = velk_transport_class;
  using V = velk_duplicate_verdict;
  auto contact_request = link(T::relayed, true);
  contact_request.contact_request = true;
  auto closing = link(T::relayed, true);
  closing.connected = false;
  auto other_peer = link(T::relayed, true, 5);
  // Another signer of the identity claiming the same host id: the claim is
  // unproven, so it never displaces a link it did not make.
  auto other_signer = link(T::relayed, true);
  other_signer.rsid.fill(9);
  const judge_case cases[] = {
      {"utp beats relayed", link(T::utp, true), link(T::relayed, true), 0, V::close_existing},
      {"relayed loses to tcp", link(T::relayed, true), link(T::direct_tcp, false), 0, V::close_new},
      {"tcp beats utp", link(T::direct_tcp, true), link(T::utp, true), 0, V::close_existing},
      {"both outgoing: newer goes", link(T::utp, true), link(T::utp, true), 0, V::close_new},
      {"both incoming: newer goes", link(T::utp, false), link(T::utp, false), 0, V::close_new},
      {"smaller host keeps its outgoing", link(T::utp, true), link(T::utp, false), 0, V::close_existing},
      {"smaller host drops incoming", link(T::utp, false), link(T::utp, true), 0, V::close_new},
      {"larger host keeps peer's dial", link(T::utp, false), link(T::utp, true), 0xff, V::close_existing},
      {"larger host drops own dial", link(T::utp, true), link(T::utp, false), 0xff, V::close_new},
      {"contact request ignored", link(T::direct_tcp, true), contact_request, 0, V::not_a_duplicate},
      {"unconnected ignored", link(T::direct_tcp, true), closing, 0, V::not_a_duplicate},
      {"other host ignored", link(T::direct_tcp, true), other_peer, 0, V::not_a_duplicate},
      {"other signer ignored", link(T::utp, true), other_signer, 0, V::not_a_duplicate},
  };
  for (const judge_case& c : cases) {
    velk_id32 own;
    own.fill(c.own_host);
    EXPECT_EQ(velk_duplicate_judge(c.fresh, c.existing, own), c.verdict) << c.name;
  }
}

}  // namespace
