/*
 * Checks SignalBus both as an in-process dispatcher and as a source of streams for an RpcServer.
 * Listeners are added straight to the bus, while clients reach it through the server and endpoint
 * name given to set_target, by sending a request frame for that endpoint. What a client receives
 * is read back from its RecordingSink: an "ok" reply first, then one "sig" frame for each later
 * emission. The target is set before the endpoint is requested, and replies are compared as soon
 * as emit returns.
 */
#include "velk/app_base/signal_bus.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signal_bus_recording_sink.h"

namespace velk::app_base {
namespace {

using testing::array_of;
using testing::RecordingSink;
using testing::reply;
using testing::request;
using testing::text;

// An owned copy of one emission. The listener is handed a view and a span, so both are copied out
// during the callback instead of being kept.
struct Heard {
  std::string name;
  std::vector<cbor::Value> args;
};

class SignalBusTest : public ::testing::Test {
 protected:
  // Opens a "signals" request `id` on a new session of `server`.
  std::shared_ptr<RecordingSink> subscribe(const std::shared_ptr<sdk::RpcServer>& server,
                                           uint64_t id, const char* endpoint = "signals") {
    // Each call opens its own session, so ids given to separate subscribers are independent of
    // each other.
    auto sink = std::make_shared<RecordingSink>();
    server->handle_frame(request(endpoint, id), sink, nullptr, server->open_session());
    return sink;
  }
  SignalBus bus_;
};

TEST_F(SignalBusTest, ListenersHearEverySignalInRegistrationOrder) {
  std::vector<std::string> order;
  std::vector<Heard> heard;
  bus_.add_listener([&](std::string_view name, std::span<const cbor::Value> args) {
    order.push_back("first");
    heard.push_back({std::string(name), {args.begin(), args.end()}});
  });
  bus_.add_listener([&](std::string_view, std::span<const cbor::Value>) { order.push_back("second"); });

  bus_.emit("core.connected", {cbor::Value::boolean(true)});
  bus_.emit("peer.notify");

  // The interleaving shows that one emission runs through both listeners before emit returns and
  // the next begins.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first", "second"}));
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].name, "core.connected");
  EXPECT_EQ(heard[0].args, std::vector<cbor::Value>{cbor::Value::boolean(true)});
  EXPECT_EQ(heard[1].name, "peer.notify");
  EXPECT_TRUE(heard[1].args.empty());
}

TEST_F(SignalBusTest, ClientsGetOkThenEverySignalEmittedAfterTheTargetIsSet) {
  auto server = sdk::RpcServer::create();
  int heard = 0;
  bus_.add_listener([&](std::string_view, std::span<const cbor::Value>) { ++heard; });
  bus_.emit("before");  // listeners only; not kept for a later target
  EXPECT_EQ(heard, 1);

  bus_.set_target(server, "signals");
  auto one = subscribe(server, 7);
  auto two = subscribe(server, 9);
  bus_.emit("core.connected", {cbor::Value::boolean(false)});
  bus_.emit("peer.notify");

  // Both clients get the same three payloads, and only the id differs: each frame carries the id
  // of the request that opened the stream, 7 or 9.
  for (auto& [sink, id] : {std::pair{one, 7u}, std::pair{two, 9u}}) {
    EXPECT_EQ(sink->frames(),
              (std::vector<cbor::Value>{
                  reply("sig", id, array_of({text("ok")})),
                  reply("sig", id, array_of({text("core.connected"), cbor::Value::boolean(false)})),
                  reply("sig", id, array_of({text("peer.notify")})),
              }));
  }
  // One call for "before" and two after the target was set: a target adds to the listeners and
  // does not replace them.
  EXPECT_EQ(heard, 3);
}

TEST_F(SignalBusTest, CancelledStreamHearsNothingMore) {
  auto server = sdk::RpcServer::create();
  bus_.set_target(server, "signals");
  auto sink = std::make_shared<RecordingSink>();
  // Both streams share this session and sink, so the end frame has to pick one by its id alone;
  // subscribe() would have put them on separate sessions.
  const auto session = server->open_session();
  server->handle_frame(request("signals", 1), sink, nullptr, session);
  server->handle_frame(request("signals", 2), sink, nullptr, session);
  cbor::Map end;
  end.emplace_back(text("end"), cbor::Value::integer(1));
  server->handle_frame(cbor::Value::map(std::move(end)), sink, nullptr, session);

  bus_.emit("x");
  const auto frames = sink->frames();
  ASSERT_EQ(frames.size(), 4u);  // ok, ok, fin of 1, x to 2 only
  EXPECT_EQ(frames[3], reply("sig", 2, array_of({text("x")})));
}

TEST_F(SignalBusTest, NestedEmissionCompletesBeforeTheOuterReachesTheTarget) {
  auto server = sdk::RpcServer::create();
  bus_.set_target(server, "signals");
  auto sink = subscribe(server, 1);
  std::vector<std::string> heard;
  bus_.add_listener([&](std::string_view name, std::span<const cbor::Value>) {
    heard.emplace_back(name);
    // Emits from inside a listener, so the bus must not hold a lock that emit needs while it runs
    // callbacks.
    if (name == "outer") bus_.emit("inner");
    // A listener added mid-emission does not hear that emission.
    if (name == "inner") bus_.add_listener([&](std::string_view n, std::span<const cbor::Value>) {
      heard.push_back("late:" + std::string(n));
    });
  });

  bus_.emit("outer");
  // There is no "late:outer" either, although that listener was added while "outer" was still
  // being delivered.
  EXPECT_EQ(heard, (std::vector<std::string>{"outer", "inner"}));
  const auto frames = sink->frames();
  // Frame 0 is the "ok". Listeners run before the target is served, so "inner" is sent in full
  // while "outer" is still in its listeners.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1], reply("sig", 1, array_of({text("inner")})));
  EXPECT_EQ(frames[2], reply("sig", 1, array_of({text("outer")})));
}

TEST_F(SignalBusTest, SecondTargetReplacesTheFirst) {
  auto first = sdk::RpcServer::create();
  auto second = sdk::RpcServer::create();
  bus_.set_target(first, "signals");
  auto old_sink = subscribe(first, 1);
  bus_.set_target(second, "events");
  auto new_sink = subscribe(second, 1, "events");

  bus_.emit("x", {cbor::Value::integer(3)});
  EXPECT_EQ(old_sink->frames().size(), 1u);  // only its ["ok"]
  EXPECT_EQ(new_sink->frames().back(),
            reply("sig", 1, array_of({text("x"), cbor::Value::integer(3)})));
}

TEST_F(SignalBusTest, CopiesShareStateAndCoreStateStartsNormal) {
  // A copy is another handle on the same state: a listener added through it hears the original
  // emit, and values written through it are read back from the original.
  SignalBus copy = bus_;
  int heard = 0;
  copy.add_listener([&](std::string_view, std::span<const cbor::Value>) { ++heard; });
  bus_.emit("x");
  EXPECT_EQ(heard, 1);

  EXPECT_FALSE(bus_.connected());
  EXPECT_EQ(bus_.login(), LoginState::normal());
  copy.set_connected(true);
  copy.store_login(LoginState::denied("no"));
  EXPECT_TRUE(bus_.connected());
  EXPECT_EQ(bus_.login(), LoginState::denied("no"));
}

}  // namespace
}  // namespace velk::app_base
