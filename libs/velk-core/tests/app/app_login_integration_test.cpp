// Login over a real core child process: first admin, quarantine and admin
// approval, denial, restart, and the login's shape errors.
#include <sys/stat.h>

#include "app_fixture.h"

namespace velk_test {
namespace {

// Logs apps in to a real core process over its Unix socket and checks both what each app is told
// and what the core remembers. The first app to ask for admin is approved at once, while later
// ones wait as pending until the admin calls app.approve or app.deny. That decision reaches the
// waiting app as a second auth frame on the same connection. An app is recognised by the key its
// seed gives, so the restart test saves the seeds before it drops the clients and then logs in
// again with them.
TEST_F(unix_core, FirstAdminLogsInAndCoreProvesItsHostKey) {
  auto admin = connect("dashboard");
  login_result r = admin->login({"velk"}, true);
  EXPECT_EQ(r.status, "approved");
  EXPECT_TRUE(r.core_signed);
  EXPECT_EQ(r.core_key, host_id_from_config());
  EXPECT_EQ(r.app_id.size(), 32u);
  EXPECT_TRUE(core.wait_for_log("approved: first admin app claims the core (admin)"));

  // Login uses no request id, so the first call is 1 and the signals request is 2. Later signals
  // carry that same id.
  EXPECT_EQ(diag(admin->call("version")), R"({"data": "v0.2.1", "ack": 1})");
  admin->send_request("signals");
  EXPECT_EQ(diag(admin->await("sig", 2).value_or(bytes{})), R"({"data": ["ok"], "sig": 2})");
}

TEST_F(unix_core, SocketIsOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(stat(socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(unix_core, SecondAdminIsQuarantinedUntilTheAdminApproves) {
  auto admin = app("dashboard", true);
  int32_t signals = admin->send_request("signals");
  ASSERT_TRUE(admin->await("sig", signals));

  auto second = connect("notes");
  login_result pending = second->login({"notes"}, true);
  EXPECT_EQ(pending.status, "pending");
  EXPECT_TRUE(pending.core_signed);
  // The wait above took the answer to the subscription, so this frame is the signal that the new
  // login raised.
  EXPECT_EQ(diag(admin->await("sig", signals).value_or(bytes{})),
            "{\"data\": [\"app.pending\"], \"sig\": " + std::to_string(signals) + "}");

  bytes listed = admin->call("app.pending");
  EXPECT_NE(diag(listed).find("\"name\": \"notes\", \"protocols\": [\"notes\"], \"admin\": true"),
            std::string::npos)
      << diag(listed);

  bytes approved = admin->call("app.approve", cb::array({cb::blob(pending.app_id)}));
  EXPECT_NE(diag(approved).find("\"data\": true"), std::string::npos) << diag(approved);

  // Approval arrives as two frames in this order: the auth decision, then the ready signal.
  std::optional<bytes> decision = second->read_frame();
  ASSERT_TRUE(decision);
  EXPECT_EQ(text_at(*decision, "auth.status"), "approved");
  // The pending answer already carried the core's signature; the later decision has none.
  EXPECT_TRUE(bytes_at(*decision, "auth.sig").empty());
  std::optional<bytes> ready = second->read_frame();
  ASSERT_TRUE(ready);
  EXPECT_EQ(diag(*ready), R"({"type": "signal", "signal": "ready"})");
  EXPECT_EQ(diag(second->call("version")), R"({"data": "v0.2.1", "ack": 1})");
  EXPECT_EQ(diag(admin->call("app.pending")).find("notes"), std::string::npos);
}

TEST_F(unix_core, RestartKeepsKnownAndDeniedApps) {
  auto admin = app("dashboard", true);
  auto known = connect("known");
  auto denied = connect("pest");
  login_result k = known->login({"chat"}, true);
  login_result d = denied->login({}, true);
  ASSERT_EQ(k.status, "pending");
  ASSERT_EQ(d.status, "pending");
  admin->call("app.approve", cb::array({cb::blob(k.app_id)}));
  admin->call("app.deny", cb::array({cb::blob(d.app_id)}));
  std::optional<bytes> told = denied->read_frame();
  ASSERT_TRUE(told);
  EXPECT_EQ(text_at(*told, "auth.status"), "denied");
  EXPECT_EQ(text_at(*told, "auth.reason"), "denied by the user");

  bytes admin_seed = admin->seed();
  bytes known_seed = known->seed();
  bytes denied_seed = denied->seed();
  admin.reset();
  known.reset();
  denied.reset();
  restart();

  auto again = connect("known", known_seed);
  login_result k2 = again->login({"chat"}, true);
  EXPECT_EQ(k2.status, "approved");
  EXPECT_EQ(k2.app_id, k.app_id);
  auto pest = connect("pest", denied_seed);
  // This login no longer asks for admin, unlike the one that was denied. The stored denial still
  // answers it.
  login_result d2 = pest->login({}, false);
  EXPECT_EQ(d2.status, "denied");
  EXPECT_EQ(d2.reason, "denied by the user");
  // The admin is known too; a stranger asking for admin now waits.
  EXPECT_EQ(connect("dashboard", admin_seed)->login({}, true).status, "approved");
  EXPECT_EQ(connect("stranger")->login({}, true).status, "pending");
}

}  // namespace
}  // namespace velk_test
