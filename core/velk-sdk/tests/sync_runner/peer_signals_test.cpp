// A peer's "signals" subscription: each notice of a change pulls from the
// peer, and so does the peer's "ok" that the subscription is open, since a
// change it made while the link's first pull ran and before the
// subscription opened was signalled to nobody.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../test_support.h"
#include "velk/sdk/app.h"
#include "velk/sdk/rpc_client.h"

namespace velk::sdk {
namespace {

using namespace testing;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(PeerSignals, PullsOnceTheSubscriptionIsOpenAndOnEveryChange) {
  auto sink = std::make_shared<RecordingSink>();
  auto client = RpcClient::create(sink, std::make_shared<ManualClock>());
  std::atomic<int> pulls{0};
  std::jthread watcher([&] {
    watch_peer_signals("peer", client, [&](const std::string& route) {
      EXPECT_EQ(route, "peer");
      ++pulls;
    });
  });
  // Whatever fails below, the subscription ends and the watcher returns.
  const std::shared_ptr<void> ends(nullptr, [&](void*) { client->close(); });
  ASSERT_TRUE(wait_until([&] { return sink->size() >= 1; }));
  const cbor::Value subscribed = sink->frames()[0];
  ASSERT_NE(subscribed.find("id"), nullptr);
  const cbor::Value id = *subscribed.find("id");

  struct Case {
    cbor::Value item;
    bool pulls;
  };
  const Case cases[] = {
      {A({T("ok")}), true},                // the subscription is open
      {A({T("document.changed")}), true},  // a change
      {A({T("something.else")}), false},   // not a notice of ours
      {I(7), false},                       // not a notice at all
  };
  int expected = 0;
  for (const Case& c : cases) {
    client->dispatch_frame(M({{"sig", id}, {"data", c.item}}));
    // Notices are taken in order: once this change's pull is seen, the
    // case before it was taken too.
    client->dispatch_frame(M({{"sig", id}, {"data", A({T("document.changed")})}}));
    expected += (c.pulls ? 1 : 0) + 1;
    if (!wait_until([&] { return pulls.load() >= expected; })) {
      ADD_FAILURE() << "no pull after " << cbor::diagnostic(c.item);
      break;
    }
    EXPECT_EQ(pulls.load(), expected) << cbor::diagnostic(c.item);
  }
  client->dispatch_frame(M({{"fin", id}}));
  watcher.join();
  EXPECT_EQ(pulls.load(), expected);
}

}  // namespace
}  // namespace velk::sdk
