/*
 * Feeds encoded request frames to an RPC server and compares what it sends back, as diagnostic
 * text, with the expected replies. The frames go in through the fixture's receive, run one of
 * three small handlers, and come out in the queue that server_out holds. Tests also look at the
 * server's list of open requests, because a stream stays there until it is ended, failed or
 * released. The later tests swap in a failing allocator or a deferred access check to pin down the
 * order in which a request is judged.
 */
#include "velk/core/rpc_server.h"

#include <gtest/gtest.h>

#include "rpc_fixture.h"
#include "test_support.h"

namespace {

using velk_test::bytes;
using velk_test::keyed;
using velk_test::request;
using velk_test::server_diags;
using velk_test::server_out;

// Handlers: "echo" acks with its args, "fail" answers error 42, "signals"
// stays open as a stream and emits "ok" once.
void echo(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  // The arguments are passed on still encoded, so the reply's data shows exactly what the server
  // handed to the handler.
  velk_rpc_server_send_ack(req, args, length);
}
void fail(velk_rpc_server_req* req, const uint8_t*, size_t) { velk_rpc_server_error(req, 42, "nope"); }
// Counts the release hooks run for "signals" requests, which shows how many streams were really
// let go.
int g_released = 0;
void signals(velk_rpc_server_req* req, const uint8_t*, size_t) {
  // CBOR for the text "ok": 0x62 is a text string of length 2.
  static const uint8_t ok[] = {0x62, 'o', 'k'};
  req->release = [](velk_rpc_server_req*) { ++g_released; };
  velk_rpc_server_emit(req, ok, sizeof ok);
}

const velk_rpc_handler kEcho{"echo", "", "", echo};
const velk_rpc_handler kFail{"fail", "", "", fail};
const velk_rpc_handler kSignals{"signals", "", "", signals};

// Gives each test a fresh server named "test" with the three handlers registered. The output queue
// and the release counter outlive a test, so the constructor resets them.
struct rpc_server_fixture : ::testing::Test {
  rpc_server_fixture() {
    server_out().clear();
    g_released = 0;
    server = velk_rpc_server_init(nullptr, velk_test::server_send);
    velk_rpc_server_set_name(server, "test");
    velk_rpc_server_register(server, &kEcho);
    velk_rpc_server_register(server, &kFail);
    velk_rpc_server_register(server, &kSignals);
  }
  ~rpc_server_fixture() override { velk_rpc_server_destroy(server); }
  // The app is only a tag for the sender here. Without one the request belongs to a null app, and
  // an "end" frame must come with the same app to match.
  void receive(const bytes& frame, velk_app_entry* app = nullptr) {
    velk_rpc_server_receive(server, nullptr, app, frame.data(), frame.size());
  }
  velk_test::log_capture log;
  velk_rpc_server* server;
};

// One row of the table: frames delivered in order, the replies expected from them together, and
// how many requests are still open afterwards.
struct frame_case {
  const char* name;
  std::vector<bytes> in;
  std::vector<std::string> out;
  size_t open_after;
};

const bytes kArgs12 = {0x82, 0x01, 0x02};  // [1, 2]

TEST_F(rpc_server_fixture, FrameTable) {
  // These two sit on either side of the length limit: 47 characters are still looked up and get
  // code 8, 48 are refused for their length with code 63.
  const std::string op47(47, 'x');
  const std::string op48(48, 'x');
  const frame_case cases[] = {
      {"request acked", {request("echo", 7, kArgs12)}, {"{\"data\": [1, 2], \"ack\": 7}"}, 0},
      {"request without args gets []", {request("echo", 4)}, {"{\"data\": [], \"ack\": 4}"}, 0},
      {"id 0: runs, no ack", {request("echo", 0, kArgs12)}, {}, 0},
      {"unknown op",
       {request("nosuch", 3)},
       {"{\"data\": {\"code\": 8, \"msg\": \"Command not found or permission denied.\"}, \"err\": 3}"},
       0},
      {"47-character op unknown",
       {request(op47, 3)},
       {"{\"data\": {\"code\": 8, \"msg\": \"Command not found or permission denied.\"}, \"err\": 3}"},
       0},
      {"48-character op too long",
       {request(op48, 3)},
       {"{\"data\": {\"code\": 63, \"msg\": \"Op string is too long.\"}, \"err\": 3}"},
       0},
      {"handler error", {request("fail", 9)}, {"{\"data\": {\"code\": 42, \"msg\": \"nope\"}, \"err\": 9}"}, 0},
      {"error sent for id 0", {request("fail", 0)}, {"{\"data\": {\"code\": 42, \"msg\": \"nope\"}, \"err\": 0}"}, 0},
      {"stream then end",
       {request("signals", 5), keyed("end", 5)},
       {"{\"data\": \"ok\", \"sig\": 5}", "{\"fin\": 5}"},
       0},
      {"stream with id 0: sig yes, fin no",
       {request("signals", 0), keyed("end", 0)},
       {"{\"data\": \"ok\", \"sig\": 0}"},
       0},
      {"end of unknown id", {request("signals", 5), keyed("end", 99)}, {"{\"data\": \"ok\", \"sig\": 5}"}, 1},
      {"neither op nor end", {keyed("id", 1)}, {}, 0},
      {"op of the wrong type", {keyed("op", 1)}, {}, 0},
  };
  // The rows share one server, so the queue is emptied before a row and requests left open are
  // deleted after it. Otherwise stream 5, left by the "end of unknown id" row, would count in the
  // rows that follow.
  for (const frame_case& c : cases) {
    server_out().clear();
    for (const bytes& frame : c.in) receive(frame);
    EXPECT_EQ(server_diags(), c.out) << c.name;
    EXPECT_EQ(server->open.size(), c.open_after) << c.name;
    while (!server->open.empty()) velk_rpc_server_delete_request(server->open.front());
  }
  EXPECT_TRUE(log.contains("rpc_server_receive: test (no op or end)\n"));
  EXPECT_TRUE(log.contains("velk_rpc_server_receive(test): too long op string.\n"));
}

// Two apps may use the same request id; one app's cancel must not end the
// other's stream.
TEST_F(rpc_server_fixture, CancelOnlyEndsTheSameClientsRequest) {
  // Made-up addresses: the test only compares them as identities and never reads through them.
  auto* app_a = reinterpret_cast<velk_app_entry*>(0xa0);
  auto* app_b = reinterpret_cast<velk_app_entry*>(0xb0);
  receive(request("signals", 5), app_a);
  receive(request("signals", 5), app_b);
  server_out().clear();
  // Both streams have id 5, so only the app can tell them apart: one fin goes to app_b, and one
  // release hook runs.
  receive(keyed("end", 5), app_b);
  ASSERT_EQ(server_out().size(), 1u);
  EXPECT_EQ(server_out()[0].diag(), "{\"fin\": 5}");
  EXPECT_EQ(server_out()[0].app, app_b);
  ASSERT_EQ(server->open.size(), 1u);
  EXPECT_EQ(server->open.front()->app, app_a);
  EXPECT_EQ(g_released, 1);
}

TEST_F(rpc_server_fixture, EmitAllAndReleaseOfAnOwner) {
  auto* app_a = reinterpret_cast<velk_app_entry*>(0xa0);
  auto* app_b = reinterpret_cast<velk_app_entry*>(0xb0);
  receive(request("signals", 1), app_a);
  receive(request("signals", 2), app_b);
  receive(request("signals", 3), app_a);
  server_out().clear();
  const uint8_t item[] = {0x05};
  // The item reaches the open "signals" streams of both apps, in the order they were opened, and
  // each copy carries its own request id.
  velk_rpc_server_emit_all(server, "signals", item, sizeof item);
  EXPECT_EQ(server_diags(), (std::vector<std::string>{"{\"data\": 5, \"sig\": 1}", "{\"data\": 5, \"sig\": 2}",
                                                      "{\"data\": 5, \"sig\": 3}"}));
  // Drops requests 1 and 3, running the release hook for both, and leaves app_b's request 2 open.
  velk_rpc_server_release_owner(server, nullptr, app_a);
  EXPECT_EQ(g_released, 2);
  ASSERT_EQ(server->open.size(), 1u);
  EXPECT_EQ(server->open.front()->id, 2);
}

TEST_F(rpc_server_fixture, ErrorTooLongOrUnbuildableLeavesRequestOpen) {
  receive(request("signals", 8));
  server_out().clear();
  velk_rpc_server_req* req = server->open.front();
  // A refused message sends nothing and keeps the record, which is why req may be used again
  // below. After the call that returns 0 the request has ended and req must not be touched.
  EXPECT_EQ(velk_rpc_server_error(req, 1, std::string(256, 'm').c_str()), 1);
  EXPECT_TRUE(log.contains("Error message too long in velk_rpc_server_error\n"));
  // 255 characters are within the limit: the error goes out, the request ends.
  EXPECT_EQ(velk_rpc_server_error(req, 1, std::string(255, 'm').c_str()), 0);
  EXPECT_EQ(server_out().size(), 1u);
  EXPECT_TRUE(server->open.empty());
}

// The record is allocated before the op is judged, so out of memory wins
// over an unknown or over-long op.
TEST_F(rpc_server_fixture, OutOfMemoryAnswers63WithServerName) {
  // A known op, an unknown one and one over the length limit must all get the same answer.
  for (const std::string& op : {std::string("echo"), std::string("nosuch"), std::string(48, 'x')}) {
    server_out().clear();
    // The allocator hook is global, so it fails only while the frame is received and is put back
    // before anything is checked.
    velk_platform_set_malloc([](size_t) -> void* { return nullptr; });
    receive(request(op, 6));
    velk_platform_set_malloc(malloc);
    EXPECT_EQ(server_diags(), (std::vector<std::string>{
                                  "{\"data\": {\"code\": 63, \"msg\": \"rpc-server request memory full: test\"}, \"err\": 6}"}))
        << op;
    EXPECT_TRUE(server->open.empty()) << op;
  }
  EXPECT_TRUE(log.contains("velk_rpc_server_receive: out of memory (test)\n"));
}

// The access check is a plain function without captures, so it leaves what it was given in these
// globals for the test to complete later.
velk_rpc_acl_done_fn g_done = nullptr;
velk_rpc_server_req* g_checked = nullptr;
std::string g_check_args;
const char* g_kept_op = nullptr;

TEST_F(rpc_server_fixture, AccessCheckRefusesOrRunsTheHandlerLater) {
  // This check returns without calling done, which leaves the request waiting until the test
  // decides.
  velk_rpc_server_set_acl(server, [](velk_rpc_server_req* req, const char* op, const char* action, void*,
                                     velk_rpc_acl_done_fn done) {
    g_checked = req;
    g_done = done;
    g_check_args = std::string(op) + "/" + action;
  });
  // "fail" is used because its own error 42 shows that the handler ran, while a refusal answers
  // with code 200.
  receive(request("fail", 11));
  EXPECT_EQ(g_check_args, "fail/call");
  EXPECT_TRUE(server_out().empty());  // nothing until the check completes
  g_done(g_checked, 0);
  EXPECT_EQ(server_diags(),
            (std::vector<std::string>{"{\"data\": {\"code\": 200, \"msg\": \"Permission denied.\"}, \"err\": 11}"}));
  server_out().clear();
  receive(request("fail", 12));
  // A result of 1 lets the handler run, and its error ends the request, so g_checked is no longer
  // valid after this.
  g_done(g_checked, 1);
  EXPECT_EQ(server_diags(), (std::vector<std::string>{"{\"data\": {\"code\": 42, \"msg\": \"nope\"}, \"err\": 12}"}));
  EXPECT_TRUE(server->open.empty());
}

// A check that completes later may still read the op it was given, after
// the received frame and receive's stack are gone.
TEST_F(rpc_server_fixture, DeferredAccessCheckKeepsAValidOp) {
  velk_rpc_server_set_acl(server, [](velk_rpc_server_req* req, const char* op, const char*, void*,
                                     velk_rpc_acl_done_fn done) {
    g_checked = req;
    g_done = done;
    // Keeps the pointer itself, not a copy of the text, since the lifetime of the op is what is
    // tested.
    g_kept_op = op;
  });
  {
    bytes frame = request("echo", 13);
    receive(frame);
    // Wiping the frame means a pointer into it would no longer read "echo".
    std::fill(frame.begin(), frame.end(), 0);
  }
  // An unknown op is turned down before the access check, so g_checked and g_kept_op still belong
  // to request 13.
  receive(request(std::string(47, 'z'), 14));  // refused; reuses receive's stack
  ASSERT_NE(g_kept_op, nullptr);
  EXPECT_STREQ(g_kept_op, "echo");
  server_out().clear();
  // The handler runs only now, long after its frame is gone, and a request sent without arguments
  // still gets an empty array.
  g_done(g_checked, 1);
  EXPECT_EQ(server_diags(), (std::vector<std::string>{"{\"data\": [], \"ack\": 13}"}));
}

}  // namespace
