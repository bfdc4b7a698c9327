/*
 * Checks the bridge that carries RPC frames between a UI page and an RpcServer session. A body
 * from the page, raw bytes or a JSON array of byte values, is decoded as CBOR and handed to the
 * server, and replies are encoded again and sent to the attached channel. The channel here decodes
 * them back, so tests compare whole frames. Which channel is attached when a request is sent
 * decides where its replies go, so the order of attach_channel and send matters throughout.
 */
#include "velk/app_base/ui_bridge.h"

#include <mutex>

#include <gtest/gtest.h>

#include "signal_bus_recording_sink.h"
#include "velk/app_base/signal_bus.h"
#include "velk/cbor/codec.h"

namespace velk::app_base {
namespace {

using testing::array_of;
using testing::reply;
using testing::request;
using testing::text;

// Stands for the page's end of the bridge and keeps each accepted frame as a decoded value.
class RecordingChannel final : public UiChannel {
 public:
  Result<void, std::string> send(std::vector<uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    // Refuses before recording, so a refused frame leaves no trace in frames_.
    if (refuse) return err(std::string("page gone"));
    auto v = cbor::decode(bytes);
    // Bytes that do not decode are kept as a marker text, so a comparison fails visibly instead of
    // missing a frame.
    frames_.push_back(v ? std::move(v).value() : cbor::Value::text("undecodable"));
    return {};
  }
  std::vector<cbor::Value> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  bool refuse = false;

 private:
  std::mutex mutex_;
  std::vector<cbor::Value> frames_;
};

std::vector<uint8_t> bytes_of(const cbor::Value& v) { return cbor::encode(v).value(); }

class RpcBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers with the request's own arguments, which lets a test see that a body arrived
    // unchanged.
    server_->register_method("echo", [](sdk::RpcRequest req, sdk::Reply r) { r.ok(req.args); });
  }
  std::shared_ptr<sdk::RpcServer> server_ = sdk::RpcServer::create();
  // Uses server_ for its construction, so it must be declared after it. No channel is attached
  // yet; each test does that when it needs to.
  RpcBridge bridge_{server_, server_->open_session()};
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
};

TEST_F(RpcBridgeTest, RawAndJsonBodiesOfOneFrameBehaveAlike) {
  bridge_.attach_channel(channel_);
  const auto frame = request("echo", 5, array_of({cbor::Value::integer(1)}));
  auto raw = bytes_of(frame);
  ASSERT_TRUE(bridge_.send(raw));
  // The same bytes as a JSON array of numbers, the other form a body can take.
  ASSERT_TRUE(bridge_.send(nlohmann::json(raw)));
  raw.push_back(0xff);  // trailing bytes after the item are ignored
  ASSERT_TRUE(bridge_.send(raw));
  const auto expected = reply("ack", 5, array_of({cbor::Value::integer(1)}));
  EXPECT_EQ(channel_->frames(), (std::vector<cbor::Value>{expected, expected, expected}));
}

TEST_F(RpcBridgeTest, BadBodiesAreRefusedAndReachNoServer) {
  bridge_.attach_channel(channel_);
  const std::string not_bytes = "rpc_send: body wasn't raw bytes or a JSON byte array: ";
  // The first six bodies fail because they are not lists of values from 0 to 255. An empty array
  // is a valid list of no bytes, so it passes that step and fails in the decoder, as do the
  // cut-off item and the 300 nested arrays.
  const struct {
    const char* name;
    IpcBody body;
    std::string prefix;
  } cases[] = {
      {"256", nlohmann::json::parse("[256]"), not_bytes},
      {"negative", nlohmann::json::parse("[-1]"), not_bytes},
      {"fraction", nlohmann::json::parse("[1.5]"), not_bytes},
      {"string", nlohmann::json("abc"), not_bytes},
      {"object", nlohmann::json::parse("{}"), not_bytes},
      {"nested", nlohmann::json::parse("[[1]]"), not_bytes},
      {"empty array", nlohmann::json::parse("[]"), "decode cbor: "},
      {"no bytes", std::vector<uint8_t>{}, "decode cbor: "},
      {"truncated", std::vector<uint8_t>{0xa2, 0x61}, "decode cbor: "},
      {"too deep", std::vector<uint8_t>(300, 0x81), "decode cbor: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = bridge_.send(c.body);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind(c.prefix, 0), 0u) << result.error();
    // Some detail must follow the prefix, so the page learns the cause and not just the step that
    // failed.
    EXPECT_GT(result.error().size(), c.prefix.size());
  }
  EXPECT_TRUE(channel_->frames().empty());
}

TEST_F(RpcBridgeTest, ServerAnswersOfOddFramesGoToTheChannel) {
  bridge_.attach_channel(channel_);
  cbor::Map no_op;
  no_op.emplace_back(text("id"), cbor::Value::integer(3));
  ASSERT_TRUE(bridge_.send(bytes_of(cbor::Value::map(no_op))));
  ASSERT_TRUE(bridge_.send(bytes_of(request("nope", 4))));
  ASSERT_TRUE(bridge_.send(bytes_of(cbor::Value::integer(1))));  // no answer at all
  cbor::Map no_id;
  no_id.emplace_back(text("op"), text("echo"));
  ASSERT_TRUE(bridge_.send(bytes_of(cbor::Value::map(no_id))));  // no answer at all

  // Only the two frames with an id can be answered. All four sends succeed, because a protocol
  // error is the server's reply and not a failure to deliver.
  EXPECT_EQ(channel_->frames(), (std::vector<cbor::Value>{
                                    sdk::error_frame(3, 400, "Invalid message format"),
                                    sdk::error_frame(4, 300, "No method found: nope"),
                                }));
}

TEST_F(RpcBridgeTest, RequestBeforeInitRunsButItsReplyIsDropped) {
  int calls = 0;
  server_->register_method("count", [&](sdk::RpcRequest, sdk::Reply r) {
    ++calls;
    r.ok(cbor::Value::null());
  });
  // No channel is attached yet, so the method runs but its reply has nowhere to go. Attaching one
  // afterwards does not bring it back.
  ASSERT_TRUE(bridge_.send(bytes_of(request("count", 1))));
  bridge_.attach_channel(channel_);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(channel_->frames().empty());
}

TEST_F(RpcBridgeTest, StreamsKeepTheirChannelAfterASecondInit) {
  SignalBus bus;
  bus.set_target(server_, "signals");
  bridge_.attach_channel(channel_);
  ASSERT_TRUE(bridge_.send(bytes_of(request("signals", 1))));

  auto reloaded = std::make_shared<RecordingChannel>();
  // Replaces the channel for later requests only. The stream opened above holds on to the first
  // one, so "peer.notify" goes there while the new echo is answered on the reloaded channel.
  bridge_.attach_channel(reloaded);
  ASSERT_TRUE(bridge_.send(bytes_of(request("echo", 2))));
  bus.emit("peer.notify");

  EXPECT_EQ(channel_->frames(), (std::vector<cbor::Value>{
                                    reply("sig", 1, array_of({text("ok")})),
                                    reply("sig", 1, array_of({text("peer.notify")})),
                                }));
  EXPECT_EQ(reloaded->frames(), (std::vector<cbor::Value>{reply("ack", 2, cbor::Value::array())}));
}

TEST(SendUiFrameTest, ReportsEncoderAndChannelFailures) {
  auto channel = std::make_shared<RecordingChannel>();
  EXPECT_TRUE(send_ui_frame(nullptr, cbor::Value::integer(1)));  // no channel: dropped

  // A value can hold this integer but the encoder refuses it, so the error comes from encoding and
  // not from the channel.
  auto too_big = send_ui_frame(channel, cbor::Value::integer(cbor::kIntegerMax + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), sdk::SdkError::Kind::Io);
  EXPECT_EQ(too_big.error().text().rfind("encode cbor: ", 0), 0u);

  channel->refuse = true;
  auto refused = send_ui_frame(channel, cbor::Value::integer(1));
  ASSERT_FALSE(refused);
  // The channel's own message is kept behind a prefix that names the failing step.
  EXPECT_EQ(refused.error().text(), "channel send: page gone");
}

}  // namespace
}  // namespace velk::app_base
