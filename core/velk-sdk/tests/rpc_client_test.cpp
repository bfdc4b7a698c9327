/*
 * Drives RpcClient without a connection: a recording sink keeps the frames it sends, a manual
 * clock supplies its time, and the tests pass replies to dispatch_frame themselves. A request
 * blocks until it is completed, so it runs on another thread, and the test waits for its frame or
 * its pending entry before acting. Ids start at 1 in each new client, which lets replies name them
 * as constants. Checks that pending_count is back at 0 show that a finished or failed call leaves
 * no entry behind.
 */
#include "velk/sdk/rpc_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "test_support.h"

namespace velk::sdk {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so ids, recorded frames and the clock start
// afresh. `client` must stay below `sink` and `clock`, because members are initialised in order of
// declaration and it is created from both.
class RpcClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RpcClient> client = RpcClient::create(sink, clock);

  // Runs a request on a thread and answers it with `reply` once it is sent.
  Result<cbor::Value, SdkError> answered(cbor::Value reply) {
    // Counted before the request starts: its frame may be sent at once.
    const std::size_t sent = sink->size();
    auto f = std::async(std::launch::async, [&] { return client->request("op", A({})); });
    // The reply has to wait for the frame: dispatched before the request is registered, it would
    // match no id and be ignored, leaving the request blocked.
    wait_for_frames(sent + 1);
    client->dispatch_frame(std::move(reply));
    return f.get();
  }
  // Deadlines in real time, not a count of 1 ms sleeps: on a loaded machine
  // a sleep lasts far longer and a new thread may take seconds to run.
  static constexpr auto kWaitLimit = 30s;
  void wait_for_frames(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (sink->size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // A fatal assertion returns from this helper only; the test that called it carries on.
    ASSERT_GE(sink->size(), n);
  }
  // Watches the client's own entries instead of the frames in the sink. Unlike wait_for_frames it
  // does not fail at the limit, it just returns.
  void wait_for_pending(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (client->pending_count() != n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST_F(RpcClientTest, RequestFrameCarriesOpArgsAndIdsFromOne) {
  auto first = answered(M({{"ack", I(1)}, {"data", T("hi")}}));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, T("hi"));
  // An ack without data is still a success, and its value is null.
  auto second = answered(M({{"ack", I(2)}}));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, cbor::Value::null());
  auto frames = sink->frames();
  EXPECT_EQ(frames[0], M({{"op", T("op")}, {"args", A({})}, {"id", I(1)}}));
  EXPECT_EQ(*frames[1].find("id"), I(2));
  EXPECT_EQ(client->pending_count(), 0u);
}

// An err reply always gives a remote error: a code that is missing or not an integer reads as 0,
// and a missing msg as "(no message)". A fin means disconnected, and a sig is a decode error
// because a one-shot request expects a single answer.
TEST_F(RpcClientTest, ReplyShapesDecideTheOutcome) {
  struct Case {
    const char* name;
    std::function<cbor::Value(int64_t id)> reply;
    std::string expected;  // message of the error
  };
  const std::vector<Case> cases = {
      {"err without msg", [](int64_t id) { return M({{"err", I(id)}, {"data", M({{"code", I(404)}})}}); },
       "rpc error 404: (no message)"},
      {"err data text", [](int64_t id) { return M({{"err", I(id)}, {"data", T("oops")}}); },
       "rpc error 0: (no message)"},
      {"err code text", [](int64_t id) { return M({{"err", I(id)}, {"data", M({{"code", T("x")}, {"msg", T("m")}})}}); },
       "rpc error 0: m"},
      {"ack not integer falls to err",
       [](int64_t id) { return M({{"ack", T("1")}, {"err", I(id)}, {"data", M({{"code", I(7)}, {"msg", T("e")}})}}); },
       "rpc error 7: e"},
      {"fin", [](int64_t id) { return M({{"fin", I(id)}}); }, "disconnected from velk-core"},
      {"sig", [](int64_t id) { return M({{"sig", I(id)}, {"data", I(5)}}); },
       "decode: unexpected sig frame on one-shot request"},
  };
  // Follows the client's own numbering: each case makes exactly one request, so the first case
  // answers id 1, the second id 2, and so on.
  int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    auto got = answered(c.reply(id));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.expected) << c.name;
    EXPECT_EQ(client->pending_count(), 0u) << c.name;
  }
}

TEST_F(RpcClientTest, FramesForUnknownIdsAndOtherShapesAreIgnored) {
  auto f = std::async(std::launch::async, [&] { return client->request("op", A({})); });
  wait_for_frames(1);
  // An unknown id, a value that is not a map, an empty map, a map without a reply key and a
  // negative id: none of these may complete request 1.
  for (auto frame : {M({{"ack", I(7)}}), I(1), M({}), M({{"type", T("signal")}, {"signal", T("ready")}}),
                     M({{"ack", I(-1)}})}) {
    client->dispatch_frame(frame);
  }
  EXPECT_EQ(client->pending_count(), 1u);
  client->dispatch_frame(M({{"ack", I(1)}, {"data", I(9)}}));
  EXPECT_EQ(*f.get(), I(9));
}

TEST_F(RpcClientTest, TimeoutAfterFifteenSecondsOfTheClock) {
  auto f = std::async(std::launch::async, [&] { return client->request("op", A({})); });
  wait_for_frames(1);
  // The deadline is taken just after the send, so step the clock a second at
  // a time: the request must outlive 14 s and end by 16 s.
  int seconds = 0;
  // The 20 ms of real time after each step let the waiting thread notice the new clock value, and
  // the cap of 20 steps ends the loop if no timeout comes.
  while (f.wait_for(20ms) != std::future_status::ready && seconds < 20) {
    clock->advance(1s);
    ++seconds;
  }
  // A deadline taken at clock 0 expires on step 15. If the first step comes before the deadline is
  // taken, it lies at 1 + 15 and expires on step 16.
  EXPECT_GE(seconds, 15);
  EXPECT_LE(seconds, 16);
  auto got = f.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "request timed out after 15s");
  EXPECT_EQ(client->pending_count(), 0u);
  client->dispatch_frame(M({{"ack", I(1)}}));  // late: ignored
  EXPECT_EQ(client->pending_count(), 0u);
}

TEST_F(RpcClientTest, SinkFailureIsReturnedAndTheEntryRemoved) {
  sink->set_fail(true);
  auto got = client->request("op", A({}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), SdkError::Kind::Io);
  auto sub = client->subscribe("signals", A({}));
  ASSERT_FALSE(sub.ok());
  // This one count covers both the failed request and the failed subscription.
  EXPECT_EQ(client->pending_count(), 0u);
}

// Several requests go out before any reply is awaited; the replies, in any
// order, come back in the order of the calls.
TEST_F(RpcClientTest, RequestAllSendsEveryRequestBeforeWaiting) {
  std::vector<RpcClient::Call> calls;
  for (int i = 0; i < 3; ++i) calls.emplace_back("op" + std::to_string(i), A({I(i)}));
  auto f = std::async(std::launch::async, [&] { return client->request_all(std::move(calls)); });
  wait_for_frames(3);
  const auto frames = sink->frames();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i], M({{"op", T("op" + std::to_string(i))}, {"args", A({I(i)})}, {"id", I(i + 1)}}));
  }
  // Replies arrive for ids 3, 1 and 2, yet the results stand in call order. The error for id 1
  // fills only its own slot.
  client->dispatch_frame(M({{"ack", I(3)}, {"data", T("third")}}));
  client->dispatch_frame(M({{"err", I(1)}, {"data", M({{"code", I(345)}, {"msg", T("no")}})}}));
  client->dispatch_frame(M({{"ack", I(2)}, {"data", T("second")}}));
  auto replies = f.get();
  ASSERT_EQ(replies.size(), 3u);
  ASSERT_FALSE(replies[0].ok());
  EXPECT_EQ(replies[0].error().message(), "rpc error 345: no");
  EXPECT_EQ(*replies[1], T("second"));
  EXPECT_EQ(*replies[2], T("third"));
  EXPECT_EQ(client->pending_count(), 0u);
}

// A send that fails ends the batch: that request and those after it get its
// error, the ones already out still get their replies.
TEST_F(RpcClientTest, RequestAllStopsAtTheFirstFailedSend) {
  // The sink takes the frame at index 0 and refuses those from index 1 on, so only the first of
  // the three requests gets out.
  sink->fail_from(1);
  std::vector<RpcClient::Call> calls;
  for (int i = 0; i < 3; ++i) calls.emplace_back("op", A({}));
  auto f = std::async(std::launch::async, [&] { return client->request_all(std::move(calls)); });
  wait_for_frames(1);
  client->dispatch_frame(M({{"ack", I(1)}, {"data", T("out")}}));
  auto replies = f.get();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(*replies[0], T("out"));
  for (int i = 1; i < 3; ++i) {
    ASSERT_FALSE(replies[i].ok());
    EXPECT_EQ(replies[i].error().kind(), SdkError::Kind::Io);
  }
  // Neither the refused second request nor the third left a frame.
  EXPECT_EQ(sink->size(), 1u);
  EXPECT_EQ(client->pending_count(), 0u);
}

TEST_F(RpcClientTest, FailPendingCompletesEveryWaiterWith311) {
  std::vector<std::future<Result<cbor::Value, SdkError>>> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return client->request("op", A({})); }));
  }
  auto sub = client->subscribe("signals", A({}));
  ASSERT_TRUE(sub.ok());
  // Two requests and one subscription make three entries. The requests register on their own
  // threads, so failing earlier could miss one of them.
  wait_for_pending(3);
  ASSERT_EQ(client->pending_count(), 3u);
  client->fail_pending();
  EXPECT_EQ(client->pending_count(), 0u);
  for (auto& w : waiters) {
    auto got = w.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), SdkError::remote(311, "No connection."));
  }
  ::testing::internal::CaptureStderr();
  // next() has no way to return an error: the stream just ends, and the reason goes to stderr.
  EXPECT_FALSE(sub->next().has_value());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("rpc error 311: No connection."), std::string::npos);
}

// Unlike fail_pending, which hands out remote error 311, this gives waiters the local Disconnected
// kind.
TEST_F(RpcClientTest, DropPendingReleasesWaitersAsDisconnected) {
  auto f = std::async(std::launch::async, [&] { return client->request("op", A({})); });
  wait_for_pending(1);
  client->drop_pending();
  EXPECT_EQ(f.get().error().kind(), SdkError::Kind::Disconnected);
}

TEST_F(RpcClientTest, SubscriptionStreamsUntilAckAndSendsOneEndOnRelease) {
  {
    // The inner block sets the subscription's lifetime: leaving it releases the subscription,
    // which sends the end frame checked below.
    auto sub = client->subscribe("signals", A({}));
    ASSERT_TRUE(sub.ok());
    const auto id = static_cast<int64_t>(sub->id());
    client->dispatch_frame(M({{"sig", I(id)}, {"data", I(1)}}));
    client->dispatch_frame(M({{"sig", I(id)}, {"data", I(2)}}));
    client->dispatch_frame(M({{"ack", I(id)}, {"data", I(3)}}));
    // The items were dispatched before any call to next(), so they are queued and come out in
    // order of arrival.
    EXPECT_EQ(*sub->next(), I(1));
    EXPECT_EQ(*sub->next(), I(2));
    // The ack closes the stream and its data, 3, is not delivered as an item. Further calls keep
    // returning nothing.
    EXPECT_FALSE(sub->next().has_value());
    EXPECT_FALSE(sub->next().has_value());
    EXPECT_EQ(sink->size(), 1u);
  }
  auto frames = sink->frames();
  // The subscribe frame and one end frame. The end is sent even though the ack had already
  // finished the stream.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], M({{"end", I(1)}}));
}

TEST_F(RpcClientTest, SubscriptionErrorIsLoggedAndEndsTheStream) {
  auto sub = client->subscribe("signals", A({}));
  ASSERT_TRUE(sub.ok());
  client->dispatch_frame(M({{"err", I(1)},
                            {"data", M({{"code", I(8)}, {"msg", T("Command not found or permission denied.")}})}}));
  ::testing::internal::CaptureStderr();
  // Capture begins after the err frame was dispatched, so a match shows that next() writes the
  // line, not the arrival of the frame.
  EXPECT_FALSE(sub->next().has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[rpc] subscription id=1 ended with error: rpc error 8: Command not found or permission denied.\n");
}

TEST_F(RpcClientTest, SignalStreamSkipsItemsThatAreNotNamedSignals) {
  auto sub = client->subscribe("signals", A({}));
  ASSERT_TRUE(sub.ok());
  SignalStream signals(std::move(sub).value());
  // A signal is an array that starts with a text name. The first three items are no array, an
  // empty array and an array led by an integer; they are skipped, and the one call to next() below
  // returns the fourth.
  for (auto item : {I(5), A({}), A({I(1), T("a")}), A({T("document.changed"), M({{"root", B({1})}})})}) {
    client->dispatch_frame(M({{"sig", I(1)}, {"data", item}}));
  }
  client->dispatch_frame(M({{"fin", I(1)}}));
  auto s = signals.next();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->first, "document.changed");
  // The name is split off, so only the elements after it are counted.
  ASSERT_EQ(s->second.size(), 1u);
  EXPECT_EQ(s->second[0], M({{"root", B({1})}}));
  EXPECT_FALSE(signals.next().has_value());
}

TEST_F(RpcClientTest, RequestI64ReadsIntegersAndBignums) {
  auto f = std::async(std::launch::async, [&] { return client->request_i64("time", A({})); });
  wait_for_frames(1);
  // CBOR tag 2 marks an unsigned bignum in big-endian bytes: 0x01 0x00 is 1 * 256 + 0 = 256.
  client->dispatch_frame(M({{"ack", I(1)}, {"data", cbor::Value::tag(2, B({0x01, 0x00}))}}));
  EXPECT_EQ(*f.get(), 256);
  auto g = std::async(std::launch::async, [&] { return client->request_i64("time", A({})); });
  wait_for_frames(2);
  client->dispatch_frame(M({{"ack", I(2)}, {"data", T("now")}}));
  EXPECT_EQ(g.get().error().message(), "decode: invalid type: string \"now\", expected i64");
}

TEST_F(RpcClientTest, ConcurrentRequestsGetDistinctIds) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Subscribing does not wait for a reply, so each thread can take 25 ids without anyone
      // answering.
      for (int i = 0; i < 25; ++i) (void)client->subscribe("x", A({}));
    });
  }
  for (auto& t : threads) t.join();
  std::set<cbor::Integer> ids;
  for (const auto& f : sink->frames()) {
    // Each subscription is released at once and sends an end frame, which has no "id" key and is
    // passed over. The set drops duplicates, so 4 * 25 = 100 entries mean that no id was given
    // twice.
    if (f.find("id") != nullptr) ids.insert(f.find("id")->as_integer());
  }
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace velk::sdk
