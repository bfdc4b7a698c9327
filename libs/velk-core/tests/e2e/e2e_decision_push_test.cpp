// The owner's decision on a request reaches the requester on the link that
// carried that request, never on a link this core opened to ask the same
// identity something of its own.
#include "invitation_answer.h"
#include "request_result.h"

namespace velk_test {
namespace {

class DecisionPush : public AnswerBinding, public ::testing::WithParamInterface<const char*> {};

// Ann asks Sly first (her link, answered "pending", takes the lower slot),
// then Sly's key asks Ann on a link of its own. Ann's decision goes on
// Sly's link alone; her own link stays open and hears nothing of it.
TEST_P(DecisionPush, GoesOnlyOnTheRequestersOwnLink) {
  int dialled = dial(a.uid, {});
  ASSERT_GE(dialled, 0) << a.proc.log();
  test_peer own(asked, invited, invited);
  own.fd = dialled;
  own.conn.transport_state = VELK_TS_SERVER_WAIT_INITIAL;
  const int32_t id = request_id_of(own, "contactRequest");
  ASSERT_GE(id, 0) << a.proc.log();
  answer_request(own, id, cb::map({{"status", cb::text("pending")}}));
  ASSERT_TRUE(a.wait_signal("contactRequest.pending")) << a.proc.log();

  test_peer requester(asked, invited, invited);
  ASSERT_TRUE(requester.handshake(a.port, a.uid, a.host_id, true)) << a.proc.log();
  auto reply = requester.call(
      "contactRequest",
      cb::array({certificate(exported(asked, "Sly", invited), invited, invited, bytes{0xA0}, sly_proof())}), 1);
  ASSERT_EQ(text_at(reply.value_or(bytes{}), "data.status"), "pending") << a.proc.log();

  bytes decided = a.admin->call(GetParam(), cb::array({cb::blob(a.uid), cb::blob(asked)}));
  ASSERT_NE(diag(decided).find("true"), std::string::npos) << diag(decided) << a.proc.log();
  EXPECT_TRUE(requester.closed_by_core()) << a.proc.log();
  EXPECT_TRUE(heard_request_result(requester)) << a.proc.log();
  // A result would have gone out before the decision was answered, so
  // before the answer to this ping.
  EXPECT_TRUE(own.answers_ping()) << a.proc.log();
  EXPECT_FALSE(heard_request_result(own)) << a.proc.log();
}

INSTANTIATE_TEST_SUITE_P(Decisions, DecisionPush,
                         ::testing::Values("identity.contact.request.accept", "identity.contact.request.decline"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).find("accept") != std::string::npos ? "Accept" : "Decline";
                         });

}  // namespace
}  // namespace velk_test
