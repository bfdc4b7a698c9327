#include "velk/core/rpc_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "rpc_fixture.h"
#include "test_support.h"

namespace {

using velk_test::bytes;
using velk_test::client_out;
using velk_test::keyed;

struct reply_seen {
  int32_t id;
  std::string flags;  // "e", "s", "f" for the set flags
  std::string frame;
};
std::vector<reply_seen> g_replies;

void on_reply(velk_rpc_client_req* req, velk_connection*, const uint8_t* frame, size_t length) {
  std::string flags = std::string(req->err ? "e" : "") + (req->sig ? "s" : "") + (req->fin ? "f" : "");
  g_replies.push_back({req->id, flags, velk_test::cbor_diag::of(bytes(frame, frame + length))});
}

struct rpc_client_fixture : ::testing::Test {
  rpc_client_fixture() {
    client_out().clear();
    g_replies.clear();
    client.name = "test";
    client.send = velk_test::client_send;
  }
  ~rpc_client_fixture() override { velk_rpc_client_reset(&client); }
  velk_rpc_client_req* call(const char* op, const bytes& args = {}, void* context = nullptr) {
    return rpc_client_request(&client, op, args.empty() ? nullptr : args.data(), args.size(), on_reply,
                              context);
  }
  void deliver(const bytes& frame) { velk_rpc_client_receive(&client, nullptr, frame.data(), frame.size()); }
  velk_test::log_capture log;
  velk_rpc_client client;
};

TEST_F(rpc_client_fixture, NumbersRequestsAndWritesFrames) {
  call("version");
  call("peer.send", {0x81, 0x01});
  call("x");
  ASSERT_EQ(client_out().size(), 3u);
  EXPECT_EQ(velk_test::cbor_diag::of(client_out()[0]), "{\"op\": \"version\", \"args\": [], \"id\": 1}");
  EXPECT_EQ(velk_test::cbor_diag::of(client_out()[1]), "{\"op\": \"peer.send\", \"args\": [1], \"id\": 2}");
  EXPECT_EQ(velk_test::cbor_diag::of(client_out()[2]), "{\"op\": \"x\", \"args\": [], \"id\": 3}");
  // The empty argument array is written with indefinite length.
  const bytes& first = client_out()[0];
  const uint8_t empty_array[] = {0x9f, 0xff};
  EXPECT_NE(std::search(first.begin(), first.end(), std::begin(empty_array), std::end(empty_array)),
            first.end());
}

TEST_F(rpc_client_fixture, RoutesAckSigErrFin) {
  for (int i = 0; i < 4; ++i) call("op");
  deliver(keyed("sig", 2));
  deliver(keyed("sig", 2));
  EXPECT_NE(velk_rpc_client_find(&client, 2), nullptr);  // a stream stays pending
  deliver(keyed("fin", 2));
  deliver(keyed("ack", 1));
  deliver(keyed("err", 3));
  deliver(keyed("ack", 1));  // already answered
  deliver(keyed("fin", 77));  // unknown fin: dropped silently
  deliver(keyed("id", 4));    // none of the four keys
  ASSERT_EQ(g_replies.size(), 5u);
  EXPECT_EQ(g_replies[0].flags, "s");
  EXPECT_EQ(g_replies[2].flags, "sf");  // fin keeps the stream's sig flag
  EXPECT_EQ(g_replies[3].flags, "");
  EXPECT_EQ(g_replies[4].flags, "e");
  EXPECT_EQ(velk_rpc_client_find(&client, 1), nullptr);
  EXPECT_EQ(velk_rpc_client_find(&client, 2), nullptr);
  EXPECT_EQ(velk_rpc_client_find(&client, 3), nullptr);
  EXPECT_NE(velk_rpc_client_find(&client, 4), nullptr);
  EXPECT_TRUE(log.contains("No RPC entry for id 1 test\n"));
  EXPECT_FALSE(log.contains("No RPC entry for id 77"));
  EXPECT_TRUE(log.contains("RPC error: no ack, sig, err or fin\n"));
}

TEST_F(rpc_client_fixture, FrameWithAckAndErrIsAnAck) {
  call("op");
  uint8_t buffer[32];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_int(&w, "err", 1);
  velk_cbor_append_int(&w, "ack", 1);
  deliver(bytes(buffer, buffer + velk_cbor_writer_finish(&w)));
  ASSERT_EQ(g_replies.size(), 1u);
  EXPECT_EQ(g_replies[0].flags, "");
}

// A request its link would not take (too large to wrap, output blocked, link
// gone) fails its caller at once instead of waiting for a reply that cannot
// come.
TEST_F(rpc_client_fixture, RequestTheLinkDoesNotTakeFailsAtOnce) {
  client.send = [](velk_rpc_client_req*, const uint8_t*, size_t) { return -2; };
  EXPECT_EQ(call("peers"), nullptr);
  EXPECT_TRUE(client.pending.empty());
  EXPECT_TRUE(log.contains("rpc_client_request: send failed\n"));
  client.send = velk_test::client_send;
  velk_rpc_client_req* req = call("peers");
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->id, 2);  // ids are not reused
}

TEST_F(rpc_client_fixture, RefusedCallsAndCancelledContexts) {
  EXPECT_EQ(rpc_client_request(&client, "op", nullptr, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(rpc_client_request(&client, nullptr, nullptr, 0, on_reply, nullptr), nullptr);
  velk_rpc_client no_send;
  EXPECT_EQ(rpc_client_request(&no_send, "op", nullptr, 0, on_reply, nullptr), nullptr);
  EXPECT_TRUE(log.contains("rpc_client_request: cb == NULL\n"));
  EXPECT_TRUE(log.contains("rpc_client_request: op == NULL\n"));
  EXPECT_TRUE(log.contains("rpc_client_request: client->send == NULL\n"));

  int waiter_a = 0, waiter_b = 0;
  call("op", {}, &waiter_a);
  call("op", {}, &waiter_b);
  call("op", {}, &waiter_a);
  velk_rpc_client_cancel_context(&client, &waiter_a);
  ASSERT_EQ(client.pending.size(), 1u);
  EXPECT_EQ(client.pending.front()->id, 2);
  deliver(keyed("ack", 1));  // its waiter is gone: no callback
  EXPECT_TRUE(g_replies.empty());
}

// The two halves over one in-memory link: the client's frame reaches a
// server whose reply reaches the client's callback.
TEST_F(rpc_client_fixture, RoundTripThroughAServer) {
  static const velk_rpc_handler echo{"echo", "", "", [](velk_rpc_server_req* req, const uint8_t* a, size_t n) {
                                       velk_rpc_server_send_ack(req, a, n);
                                     }};
  velk_rpc_server* server = velk_rpc_server_init(nullptr, velk_test::server_send);
  velk_rpc_server_register(server, &echo);
  velk_test::server_out().clear();
  call("echo", {0x82, 0x61, 'a', 0x02});
  velk_rpc_server_receive(server, nullptr, nullptr, client_out()[0].data(), client_out()[0].size());
  ASSERT_EQ(velk_test::server_out().size(), 1u);
  deliver(velk_test::server_out()[0].frame);
  ASSERT_EQ(g_replies.size(), 1u);
  EXPECT_EQ(g_replies[0].frame, "{\"data\": [\"a\", 2], \"ack\": 1}");
  velk_rpc_server_destroy(server);
}

// A callback may give up its context and ask again at once; the allocator
// may hand the new request the freed record's address. The new request must
// stay pending after the callback returns.
void* g_spare = nullptr;
void* recycling_malloc(size_t size) {
  void* block = g_spare != nullptr ? g_spare : malloc(size);
  g_spare = nullptr;
  return block;
}
void recycling_free(void* block) {
  if (g_spare == nullptr) {
    g_spare = block;
  } else {
    free(block);
  }
}

velk_rpc_client_req* g_follow_up = nullptr;
int g_waiter = 0;

TEST_F(rpc_client_fixture, RequestIssuedFromACallbackStaysPending) {
  velk_platform_set_malloc(recycling_malloc);
  velk_platform_set_free(recycling_free);
  velk_rpc_client_req* first =
      rpc_client_request(&client, "op", nullptr, 0,
                         [](velk_rpc_client_req* req, velk_connection*, const uint8_t*, size_t) {
                           velk_rpc_client* c = req->client;
                           velk_rpc_client_cancel_context(c, &g_waiter);
                           g_follow_up = rpc_client_request(c, "again", nullptr, 0, on_reply, &g_waiter);
                         },
                         &g_waiter);
  ASSERT_NE(first, nullptr);
  deliver(keyed("ack", first->id));
  ASSERT_NE(g_follow_up, nullptr);
  EXPECT_EQ(g_follow_up, first);  // the recycled address: the case at stake
  EXPECT_EQ(velk_rpc_client_find(&client, 2), g_follow_up);
  velk_rpc_client_reset(&client);
  velk_platform_set_malloc(malloc);
  velk_platform_set_free(free);
  free(g_spare);
  g_spare = nullptr;
}

}  // namespace
