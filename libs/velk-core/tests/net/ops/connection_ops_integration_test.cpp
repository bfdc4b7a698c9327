// The pool's admin operations on a core child process (incoming connections
// off, so the pool stays empty).
#include "app/app_fixture.h"

namespace velk_test {
namespace {

// Sends connection.* requests from an app to a running core and checks the replies. Refusals are
// read from data.code and, where a text is expected, data.msg; successes are looked for in the
// diagnostic text of the reply. Each test logs in a "dashboard" admin first, and the fixture adds
// nothing to unix_core but its name.
class ConnectionOps : public unix_core {};

TEST_F(ConnectionOps, EmptyPoolListsNothingAndDisconnectChecksItsIndex) {
  auto admin = app("dashboard", true);
  EXPECT_EQ(diag(admin->call("connection.list")).find("[]") != std::string::npos, true)
      << diag(admin->call("connection.list"));
  EXPECT_NE(diag(admin->call("connection.pool")).find("[]"), std::string::npos);

  struct row {
    bytes args;
    int code;
    const char* msg;
  };
  // A missing or non-integer index gives 343; an integer outside the range gives 344.
  const row rows[] = {
      {cb::array({cb::text("1")}), 343, "Invalid argument. Int index required."},
      {cb::array({}), 343, "Invalid argument. Int index required."},
      {cb::array({cb::uint(100)}), 344, "Invalid connection index"},
      {cb::array({cb::neg(1)}), 344, "Invalid connection index"},
  };
  for (const row& r : rows) {
    bytes reply = admin->call("connection.disconnect", r.args);
    EXPECT_EQ(int_at(reply, "data.code"), r.code) << diag(reply);
    EXPECT_EQ(text_at(reply, "data.msg"), r.msg) << diag(reply);
  }
  // Index 99 is accepted though no link exists, while 100 above is refused: the index is checked
  // against a range, not against a slot in use.
  EXPECT_NE(diag(admin->call("connection.disconnect", cb::array({cb::uint(99)}))).find("true"), std::string::npos);
  EXPECT_NE(diag(admin->call("connection.disconnectAll")).find("true"), std::string::npos);
}

TEST_F(ConnectionOps, NonAdminIsRefused) {
  auto admin = app("dashboard", true);
  auto plain = connect("notes");
  login_result r = plain->login({"notes"}, false);
  // Approving the login first means the 403 below comes from the missing admin right, not from a
  // login still pending.
  admin->call("app.approve", cb::array({cb::blob(r.app_id)}));
  plain->read_frame();
  plain->read_frame();
  bytes reply = plain->call("connection.list");
  EXPECT_EQ(int_at(reply, "data.code"), 403) << diag(reply);
}

}  // namespace
}  // namespace velk_test

namespace velk_test {
namespace {

TEST_F(ConnectionOps, ConnectChecksItsArgumentsAndCountsAttempts) {
  auto admin = app("dashboard", true);
  const bytes uid = cb::blob(32, 1);
  struct row {
    bytes args;
    const char* msg;
  };
  // Each row keeps the arguments before the bad one valid, so the message shows which check
  // failed: 31 bytes fail as luid, then a text as ruid, then 3 bytes as rhid.
  const row rows[] = {
      {cb::array({}), "Invalid argument. luid (Buffer of VELK_ID_LEN) required."},
      {cb::array({cb::blob(31, 1), uid}), "Invalid argument. luid (Buffer of VELK_ID_LEN) required."},
      {cb::array({uid, cb::text("x")}), "Invalid argument. ruid (Buffer of VELK_ID_LEN) required."},
      {cb::array({uid, uid, cb::blob(3, 1)}), "Invalid argument. rhid must be Buffer of VELK_WHID_LEN."},
  };
  for (const row& r : rows) {
    bytes reply = admin->call("connection.connect", r.args);
    EXPECT_EQ(int_at(reply, "data.code"), 343) << diag(reply);
    EXPECT_EQ(text_at(reply, "data.msg"), r.msg) << diag(reply);
  }
  // An unknown identity has no hosts to dial; a non-buffer rhid means all hosts.
  bytes reply = admin->call("connection.connect", cb::array({uid, uid, cb::uint(5)}));
  EXPECT_EQ(int_at(reply, "data.attempts"), 0) << diag(reply);
}

}  // namespace
}  // namespace velk_test
