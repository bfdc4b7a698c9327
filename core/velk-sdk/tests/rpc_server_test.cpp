/*
 * Feeds frames straight into RpcServer and reads the answers from a recording sink, without a
 * connection. The two handlers cover both ways to answer: "echo" replies within the call, while
 * "hold" stores its Reply so that a test can answer, signal or cancel later. A request is open
 * under its session and id until it is answered, cancelled or its session closes, and emits reach
 * only open requests. Frames need a session from open_session, which SetUp obtains before each
 * test.
 */
#include "velk/sdk/rpc_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "test_support.h"

namespace velk::sdk {
namespace {

using namespace testing;

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server->register_method("echo", [](RpcRequest req, Reply reply) { reply.ok(std::move(req.args)); });
    server->register_method("hold", [this](RpcRequest req, Reply reply) {
      last_request = req;
      // Only the latest Reply is kept. Overwriting an earlier one does not close its request,
      // which stays open and still receives emits.
      held.emplace(std::move(reply));
    });
    session = server->open_session();
  }
  void frame(cbor::Value f) { server->handle_frame(std::move(f), sink, nullptr, session); }

  std::shared_ptr<RpcServer> server = RpcServer::create();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  uint64_t session = 0;
  std::optional<Reply> held;
  std::optional<RpcRequest> last_request;
};

cbor::Value err_frame(int64_t id, int64_t code, const std::string& msg) {
  return M({{"err", I(id)}, {"data", M({{"code", I(code)}, {"msg", T(msg)}})}});
}

// An error can be sent only to a usable id. With id 5, an unknown method gives 300 and a missing
// or non-text op gives 400; without an id, or with a negative one, the frame is dropped silently.
// An end for an id that is not open is ignored too.
TEST_F(RpcServerTest, MalformedFramesAndUnknownMethods) {
  struct Case {
    cbor::Value in;
    // Empty when the server must stay silent.
    std::optional<cbor::Value> out;
  };
  const std::vector<Case> cases = {
      {M({{"op", T("nope")}, {"id", I(5)}}), err_frame(5, 300, "No method found: nope")},
      {M({{"id", I(5)}}), err_frame(5, 400, "Invalid message format")},
      {M({{"op", I(7)}, {"id", I(5)}}), err_frame(5, 400, "Invalid message format")},
      {M({{"args", A({})}, {"id", I(5)}}), err_frame(5, 400, "Invalid message format")},
      {M({{"op", T("echo")}}), std::nullopt},
      {M({{"op", T("echo")}, {"id", I(-1)}}), std::nullopt},
      {M({}), std::nullopt},
      {A({T("op")}), std::nullopt},
      {M({{"end", I(99)}}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the sizes below count this case's frames alone.
    sink->clear();
    frame(c.in);
    if (c.out) {
      ASSERT_EQ(sink->size(), 1u) << cbor::diagnostic(c.in);
      EXPECT_EQ(sink->frames()[0], *c.out) << cbor::diagnostic(c.in);
    } else {
      EXPECT_EQ(sink->size(), 0u) << cbor::diagnostic(c.in);
    }
  }
}

TEST_F(RpcServerTest, RequestWithoutArgsGetsAnEmptyArrayAndIsRetiredByOk) {
  frame(M({{"op", T("echo")}, {"id", I(3)}}));
  ASSERT_EQ(sink->size(), 1u);
  EXPECT_EQ(sink->frames()[0], M({{"ack", I(3)}, {"data", A({})}}));
  // The answer alone retires the request, both from the session and from the method's list of open
  // requests.
  EXPECT_FALSE(server->holds(session, 3));
  EXPECT_EQ(server->endpoint_size("echo"), 0u);
}

TEST_F(RpcServerTest, ClosedSessionGetsNoAnswerAndNoHandlerCall) {
  server->close_session(session);
  frame(M({{"op", T("hold")}, {"id", I(1)}}));
  EXPECT_EQ(sink->size(), 0u);
  EXPECT_FALSE(held.has_value());
}

TEST_F(RpcServerTest, EmitReachesOpenRequestsOfEverySession) {
  auto other_sink = std::make_shared<RecordingSink>();
  const uint64_t other = server->open_session();
  frame(M({{"op", T("hold")}, {"id", I(4)}}));
  server->handle_frame(M({{"op", T("hold")}, {"id", I(9)}}), other_sink, nullptr, other);
  server->emit("hold", T("v"));
  // With no open request for the name, an emit sends nothing.
  server->emit("nothing-open", T("w"));
  EXPECT_EQ(sink->frames(), std::vector<cbor::Value>{M({{"sig", I(4)}, {"data", T("v")}})});
  EXPECT_EQ(other_sink->frames(), std::vector<cbor::Value>{M({{"sig", I(9)}, {"data", T("v")}})});
  server->close_session(other);
  // Closing the other session removed its request 9, so only request 4 is left.
  EXPECT_EQ(server->endpoint_size("hold"), 1u);
}

// A pick reaches only the open requests of the sessions it chose, and asks
// about each session once, however many requests it holds open.
TEST_F(RpcServerTest, EmitToReachesOnlyTheSessionsItPicks) {
  auto other_sink = std::make_shared<RecordingSink>();
  const uint64_t other = server->open_session();
  frame(M({{"op", T("hold")}, {"id", I(4)}}));
  frame(M({{"op", T("hold")}, {"id", I(5)}}));
  server->handle_frame(M({{"op", T("hold")}, {"id", I(9)}}), other_sink, nullptr, other);
  std::vector<uint64_t> asked;
  server->emit_to("hold", T("v"), [&](uint64_t s) {
    asked.push_back(s);
    return s == session;
  });
  // Three requests are open but only two sessions are asked about, in ascending order of session
  // id.
  EXPECT_EQ(asked, (std::vector<uint64_t>{std::min(session, other), std::max(session, other)}));
  EXPECT_EQ(sink->frames(), (std::vector<cbor::Value>{M({{"sig", I(4)}, {"data", T("v")}}),
                                                      M({{"sig", I(5)}, {"data", T("v")}})}));
  EXPECT_EQ(other_sink->size(), 0u);
}

TEST_F(RpcServerTest, CancellationAnswersFinAndStopsEmits) {
  frame(M({{"op", T("hold")}, {"id", I(4)}}));
  ASSERT_TRUE(held->is_active());
  frame(M({{"end", I(4)}}));
  // The end frame is itself answered with a fin, which is the one frame counted after the emit
  // below.
  EXPECT_EQ(sink->frames(), std::vector<cbor::Value>{M({{"fin", I(4)}})});
  EXPECT_FALSE(held->is_active());
  server->emit("hold", T("v"));
  EXPECT_EQ(sink->size(), 1u);
  // The handler may still answer: cancellation does not set done.
  held->ok(T("late"));
  EXPECT_EQ(sink->frames().back(), M({{"ack", I(4)}, {"data", T("late")}}));
}

TEST_F(RpcServerTest, OnlyTheFirstAnswerIsSentButSignalsAlwaysAre) {
  frame(M({{"op", T("hold")}, {"id", I(2)}}));
  held->ok(I(1));
  held->ok(I(2));
  held->error(5, "late");
  held->finish();
  held->signal(I(3));
  // The first ok settles the request, so the second ok, the error and the finish send nothing. The
  // signal does not depend on that state and goes out after the ack.
  EXPECT_EQ(sink->frames(), (std::vector<cbor::Value>{M({{"ack", I(2)}, {"data", I(1)}}),
                                                      M({{"sig", I(2)}, {"data", I(3)}})}));
  EXPECT_FALSE(held->is_active());
}

TEST_F(RpcServerTest, FinishAndErrorFrames) {
  frame(M({{"op", T("hold")}, {"id", I(2)}}));
  held->finish();
  frame(M({{"op", T("hold")}, {"id", I(3)}}));
  held->error(-7, "bad");
  // A negative error code passes through unchanged.
  EXPECT_EQ(sink->frames(), (std::vector<cbor::Value>{M({{"fin", I(2)}}), err_frame(3, -7, "bad")}));
}

TEST_F(RpcServerTest, ReRegisteringReplacesTheHandlerForLaterRequests) {
  server->register_method("echo", [](RpcRequest, Reply reply) { reply.ok(T("new")); });
  frame(M({{"op", T("echo")}, {"args", I(1)}, {"id", I(1)}}));
  EXPECT_EQ(sink->frames()[0], M({{"ack", I(1)}, {"data", T("new")}}));
}

TEST_F(RpcServerTest, ReusedIdReplacesTheOpenRequestAndTheFirstReplyRetiresIt) {
  frame(M({{"op", T("hold")}, {"id", I(6)}}));
  // Moved out first, because the next "hold" request overwrites `held`.
  Reply first = std::move(*held);
  frame(M({{"op", T("hold")}, {"id", I(6)}}));
  EXPECT_EQ(server->endpoint_size("hold"), 1u);
  // Requests are retired by session and id, not by Reply: answering through the first Reply also
  // closes the request that replaced it, so the count falls from 1 to 0 and the second Reply turns
  // inactive.
  first.ok(T("first"));
  EXPECT_FALSE(held->is_active());
  EXPECT_EQ(server->endpoint_size("hold"), 0u);
}

TEST_F(RpcServerTest, RequestFieldsReachTheHandler) {
  frame(M({{"op", T("hold")}, {"args", A({I(1)})}, {"id", I(77)}}));
  ASSERT_TRUE(last_request.has_value());
  EXPECT_EQ(last_request->args, A({I(1)}));
  EXPECT_EQ(last_request->id, 77u);
  EXPECT_EQ(last_request->session, session);
  EXPECT_EQ(last_request->method, "hold");
}

TEST_F(RpcServerTest, SessionIdsAreDistinctAndStartAtOne) {
  // Needs a server of its own, as SetUp has already taken the first session id of the fixture's
  // server.
  auto fresh = RpcServer::create();
  EXPECT_EQ(fresh->open_session(), 1u);
  EXPECT_EQ(fresh->open_session(), 2u);
}

}  // namespace
}  // namespace velk::sdk
