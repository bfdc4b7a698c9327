#include "velk/sdk/sync_engine/peer_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "fake_carrier.h"
#include "velk/sdk/sync_engine/peer_frame_bounds.h"

namespace velk::sdk {
namespace {

using namespace testing;

struct Transport : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  SyncLoopState loop{clock};
  FakeCarrier core;
  PeerAddress bob = make_peer(1, 2);
  std::shared_ptr<RpcServer> server = loop.server_for("notes");

  Transport() {
    server->register_method("echo", [](RpcRequest req, Reply reply) { reply.ok(req.args); });
  }
  cbor::Value request(int64_t id) { return M({{"op", T("echo")}, {"args", A({I(id)})}, {"id", I(id)}}); }
  cbor::Value ack(int64_t id) { return M({{"ack", I(id)}, {"data", A({I(id)})}}); }
};

TEST_F(Transport, RequestFromLinkedPeerGetsOneReplyThroughPeerSend) {
  const PeerAddress stranger = make_peer(1, 9, "chat");  // no server for "chat"
  loop.handle_app_event(online(bob));
  loop.handle_app_event(online(stranger));
  loop.handle_app_event(frame_from(bob, request(4)));
  loop.handle_app_event(frame_from(stranger, request(5)));
  loop.handle_app_event({AppEvent::Kind::PeerFrame, bob, Bytes{0xff}});  // undecodable: dropped
  loop.handle_app_event(frame_from(bob, A({I(1)})));                    // not a map: dropped
  EXPECT_FALSE(loop.flush(core));

  ASSERT_EQ(core.sent.size(), 1u);
  EXPECT_EQ(core.sent[0].first, bob);
  EXPECT_EQ(core.sent_values()[0], ack(4));
  EXPECT_EQ(loop.outbox_count(), 0u);
  EXPECT_FALSE(loop.link_session_id(stranger));
  EXPECT_TRUE(loop.link_session_id(bob));
}

TEST_F(Transport, RefusedFrameHoldsTheOutboxUntilTwoSecondsOrWritable) {
  loop.handle_app_event(online(bob));
  for (const bool by_writable : {false, true}) {
    core.sent.clear();
    core.script.push_back(PeerSendOutcome::OutBufferFull);
    loop.handle_app_event(frame_from(bob, request(1)));
    loop.handle_app_event(frame_from(bob, request(2)));
    loop.flush(core);
    EXPECT_TRUE(core.sent.empty());
    EXPECT_EQ(loop.outbox_count(), 1u);  // blocked with data: kept

    const int attempts = core.attempts;
    clock->advance(std::chrono::milliseconds(1999));
    loop.flush(core);
    EXPECT_EQ(core.attempts, attempts);  // still held

    if (by_writable) {
      AppEvent writable{AppEvent::Kind::PeerWritable, {}, {}};
      writable.peer.luid = bob.luid;
      writable.peer.ruid = bob.ruid;
      writable.peer.rhid = bob.rhid;
      loop.handle_app_event(writable);
    } else {
      clock->advance(std::chrono::milliseconds(1));
    }
    loop.flush(core);
    ASSERT_EQ(core.sent.size(), 2u);
    EXPECT_EQ(core.sent_values()[0], ack(1));
    EXPECT_EQ(core.sent_values()[1], ack(2));
    EXPECT_EQ(loop.outbox_count(), 0u);
  }
}

TEST_F(Transport, SendFailureFailsWaitingRequestsAtOnceAndDropsTheOutbox) {
  loop.handle_app_event(online(bob));
  auto client = loop.link_client(bob);
  ASSERT_TRUE(client);
  auto waiting = std::async(std::launch::async, [&] { return client->request("peek", A({})); });
  core.script.push_back(err(SdkError::disconnected()));
  while (core.attempts == 0) loop.flush(core);  // until the request's frame was offered
  auto reply = waiting.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), SdkError::remote(311, "No connection."));
  EXPECT_EQ(loop.outbox_count(), 0u);
}

TEST_F(Transport, RelinkClosesOldSessionAndFailsOldClient) {
  loop.handle_app_event(online(bob));
  const auto old_session = *loop.link_session_id(bob);
  auto old_client = loop.link_client(bob);
  auto waiting = std::async(std::launch::async, [&] { return old_client->request("peek", A({})); });
  core.script.push_back(PeerSendOutcome::OutBufferFull);
  while (core.attempts == 0) loop.flush(core);  // the request now waits in a blocked outbox

  loop.handle_app_event(online(bob));
  EXPECT_EQ(waiting.get().error(), SdkError::remote(311, "No connection."));
  EXPECT_NE(*loop.link_session_id(bob), old_session);
  EXPECT_NE(loop.link_client(bob), old_client);
  clock->advance(std::chrono::seconds(3));
  loop.flush(core);
  EXPECT_TRUE(core.sent.empty());  // the old request's frame went with its outbox

  loop.handle_app_event(offline(bob));
  EXPECT_FALSE(loop.link_client(bob));
}

TEST_F(Transport, FramesQueuedJustBeforeARelinkNeverReachTheNewLink) {
  loop.handle_app_event(online(bob));
  auto old_client = loop.link_client(bob);
  // The old link's reply sits in the mailbox, not yet collected into an
  // outbox, when the peer comes online again.
  loop.handle_app_event(frame_from(bob, request(7)));
  loop.handle_app_event(online(bob));
  // A puller still holding the old client learns at once that it is gone.
  EXPECT_EQ(old_client->request("peek", A({})).error(), SdkError::remote(311, "No connection."));

  auto new_client = loop.link_client(bob);
  auto fresh = std::async(std::launch::async, [&] { return new_client->request("peek", A({})); });
  while (core.sent.empty()) loop.flush(core);
  loop.flush(core);
  ASSERT_EQ(core.sent.size(), 1u);  // only the new link's own request, id 1
  EXPECT_EQ(core.sent_values()[0], M({{"op", T("peek")}, {"args", A({})}, {"id", I(1)}}));
  loop.handle_app_event(frame_from(bob, M({{"ack", I(1)}, {"data", T("ok")}})));
  ASSERT_TRUE(fresh.get());

  // After the peer went offline, what its link still queued goes nowhere.
  loop.handle_app_event(frame_from(bob, request(8)));
  loop.handle_app_event(offline(bob));
  loop.flush(core);
  EXPECT_EQ(core.sent.size(), 1u);
  EXPECT_EQ(loop.outbox_count(), 0u);
}

TEST_F(Transport, FramesAreRoutedByTheirKeys) {
  server->register_method("watch", [](RpcRequest, Reply reply) { reply.signal(T("ok")); });
  loop.handle_app_event(online(bob));
  auto client = loop.link_client(bob);
  auto sub = client->subscribe("signals", A({})).value();
  loop.handle_app_event(frame_from(bob, M({{"sig", I(sub.id())}, {"data", T("x")}})));
  loop.handle_app_event(frame_from(bob, M({{"fin", I(sub.id())}})));
  EXPECT_EQ(sub.next(), T("x"));
  EXPECT_EQ(sub.next(), std::nullopt);  // "fin" alone reached the client

  loop.handle_app_event(frame_from(bob, M({{"op", T("watch")}, {"id", I(7)}})));
  EXPECT_EQ(server->endpoint_size("watch"), 1u);
  loop.handle_app_event(frame_from(bob, M({{"end", I(7)}})));  // to the server: cancels
  EXPECT_EQ(server->endpoint_size("watch"), 0u);
  // A map with both "op" and "ack" is a request.
  loop.handle_app_event(frame_from(bob, M({{"op", T("echo")}, {"ack", I(1)}, {"args", A({I(3)})}, {"id", I(3)}})));
  core.sent.clear();
  loop.flush(core);
  ASSERT_FALSE(core.sent_values().empty());
  EXPECT_EQ(core.sent_values().back(), ack(3));
}

TEST_F(Transport, StreamsFinishWhenTheirSourceEndsAndDropWhenCancelled) {
  server->register_method("count", [](RpcRequest req, Reply reply) {
    auto sink = std::dynamic_pointer_cast<StreamSink>(reply.context());
    auto left = std::make_shared<int>(static_cast<int>(req.args.as_array()[0].as_integer()));
    sink->send_stream(StreamItem{reply, [left]() -> std::optional<cbor::Value> {
                                   if (*left == 0) return std::nullopt;
                                   return I((*left)--);
                                 }});
  });
  loop.handle_app_event(online(bob));
  loop.handle_app_event(frame_from(bob, M({{"op", T("count")}, {"args", A({I(10)})}, {"id", I(1)}})));
  loop.handle_app_event(frame_from(bob, M({{"op", T("count")}, {"args", A({I(100)})}, {"id", I(2)}})));
  EXPECT_TRUE(loop.flush(core));  // 8 stream frames per pass, taken in turn
  auto v = core.sent_values();
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[0], M({{"sig", I(1)}, {"data", I(10)}}));
  EXPECT_EQ(v[1], M({{"sig", I(2)}, {"data", I(100)}}));

  loop.handle_app_event(frame_from(bob, M({{"end", I(2)}})));  // the server answers {fin: 2}
  for (int pass = 0; pass < 4; ++pass) loop.flush(core);
  v = core.sent_values();
  ASSERT_EQ(v.size(), 8u + 1u + 6u + 1u);
  EXPECT_EQ(v[8], M({{"fin", I(2)}}));
  for (std::size_t i = 9; i < 15; ++i) EXPECT_EQ(v[i].as_map()[0], std::make_pair(T("sig"), I(1)));
  EXPECT_EQ(v.back(), M({{"fin", I(1)}}));  // no more items of the cancelled stream
  EXPECT_EQ(loop.outbox_count(), 0u);
}

// A peer that stops reading (the core refuses its data) while replies and
// notices keep coming loses its link once its outbox passes the bound, with
// one line: nothing more is queued for it, and its link's requests fail.
TEST_F(Transport, APeerThatLeavesTooMuchUnreadLosesItsLink) {
  const PeerAddress carol = make_peer(1, 3);
  server->register_method("big", [](RpcRequest req, Reply reply) {
    reply.ok(cbor::Value::bytes(Bytes(64 * 1024, static_cast<uint8_t>(req.id))));
  });
  loop.handle_app_event(online(bob));
  loop.handle_app_event(online(carol));
  auto bobs_client = loop.link_client(bob);
  ::testing::internal::CaptureStderr();
  std::size_t asked = 0;
  for (; asked < 40 && loop.link_client(bob); ++asked) {
    core.script.push_back(PeerSendOutcome::OutBufferFull);
    loop.handle_app_event(frame_from(bob, M({{"op", T("big")}, {"args", A({})}, {"id", I(asked + 1)}})));
    loop.handle_app_event(frame_from(carol, request(asked + 1)));
    clock->advance(std::chrono::seconds(3));  // carol's data goes; bob's keeps being refused
    loop.flush(core);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(asked, 40u) << "bob kept his link";
  EXPECT_EQ(asked, kOutboxMaxBytes / (64 * 1024));  // the replies' own bytes pass the bound with the last
  EXPECT_FALSE(loop.link_client(bob));
  EXPECT_TRUE(loop.link_client(carol));
  EXPECT_TRUE(err.starts_with("[sync] " + peer_route_text(bob) + " leaves 10")) << err;
  EXPECT_TRUE(err.ends_with(" bytes unread; link dropped\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  auto late = bobs_client->request("echo", A({}));
  EXPECT_FALSE(late.ok());  // the retired link's client fails at once
  loop.handle_app_event(frame_from(bob, request(99)));
  clock->advance(std::chrono::seconds(3));
  core.sent.clear();
  loop.flush(core);
  EXPECT_EQ(loop.outbox_count(), 0u);
  for (const auto& [to, bytes] : core.sent) EXPECT_EQ(to, carol);
}

// The loop counts a frame's items before decoding it, and takes no frame
// larger than the link carries: a request of too many items goes
// unanswered, and a reply too large fails its request at once.
TEST_F(Transport, FramesPastTheirBoundsAreNotDecoded) {
  loop.handle_app_event(online(bob));
  cbor::Array many(kMaxPeerFrameItems, I(0));
  cbor::Array some(kMaxPeerFrameItems / 2, I(0));
  loop.handle_app_event(frame_from(bob, M({{"op", T("echo")}, {"args", cbor::Value::array(many)}, {"id", I(1)}})));
  loop.handle_app_event(frame_from(bob, M({{"op", T("echo")}, {"args", cbor::Value::array(some)}, {"id", I(2)}})));
  loop.flush(core);
  ASSERT_EQ(core.sent.size(), 1u);
  EXPECT_EQ(core.sent_values()[0].find("ack")->as_integer(), 2);

  auto client = loop.link_client(bob);
  auto answer = std::async(std::launch::async, [&] { return client->request("big", A({})); });
  for (int i = 0; i < 60000 && core.sent.size() < 2; ++i) {
    loop.flush(core);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(core.sent.size(), 2u);
  const int64_t id = core.sent_values()[1].find("id")->as_integer();
  loop.handle_app_event(
      frame_from(bob, M({{"ack", I(id)}, {"data", B(Bytes(kMaxPeerFrameBytes, 7))}})));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto result = answer.get();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("reply too large"), std::string::npos) << result.error().message();
}

}  // namespace
}  // namespace velk::sdk
