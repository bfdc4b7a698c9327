// Login shapes and the decision order, against an in-process core.
#include <unistd.h>

#include "inprocess_core.h"
#include "velk/core/app/app_server.h"
#include "velk/core/poll_set.h"

namespace velk_test {
namespace {

// Sends well-formed and malformed logins to a core in the test's own process, so a test can read
// its log, set its fields and call its functions directly. A login is a preamble, a hello that the
// core answers with a nonce, and an auth message that brings the decision. Tests that reconnect
// under the same key first drop the client and pump the core, because a key that still has a
// connection is denied before its stored record counts.
class app_login : public inprocess_core {
 protected:
  // Preamble and hello as given; the core's answer, if the slot stays open.
  std::optional<bytes> hello(app_client& app, const bytes& message) {
    app.send_preamble();
    app.send_frame(message);
    return app.read_frame(300);
  }
};

// The arguments are already encoded CBOR values, so a row can pass a wrong length or a wrong type,
// such as a blob for the name.
bytes hello_with(const bytes& pubkey, const bytes& nonce, const bytes& name) {
  return cb::map({{"hello", cb::map({{"pubkey", pubkey}, {"nonce", nonce}, {"name", name}})}});
}

TEST_F(app_login, HelloShapes) {
  struct row {
    const char* what;
    bytes message;
    bool answered;
    const char* log;
  };
  // The name limit is tested from both sides: 31 bytes is answered, 32 and 0 are not. Each refused
  // row has one wrong part, so its log text belongs to that part.
  const row rows[] = {
      {"31-byte name", hello_with(cb::blob(32, 1), cb::blob(32, 2), cb::text(std::string(31, 'n'))),
       true, ""},
      {"32-byte name", hello_with(cb::blob(32, 1), cb::blob(32, 2), cb::text(std::string(32, 'n'))),
       false, "app name must be 1..31 bytes"},
      {"empty name", hello_with(cb::blob(32, 1), cb::blob(32, 2), cb::text("")), false,
       "app name must be 1..31 bytes"},
      {"33-byte key", hello_with(cb::blob(33, 1), cb::blob(32, 2), cb::text("a")), false,
       "expected hello { pubkey, nonce, name }"},
      {"31-byte nonce", hello_with(cb::blob(32, 1), cb::blob(31, 2), cb::text("a")), false,
       "expected hello { pubkey, nonce, name }"},
      {"name not text", hello_with(cb::blob(32, 1), cb::blob(32, 2), cb::blob(3, 1)), false,
       "expected hello { pubkey, nonce, name }"},
      {"no hello", cb::map({{"auth", cb::map({})}}), false,
       "expected hello { pubkey, nonce, name }"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The log is emptied for each row; otherwise the text of an earlier row with the same error
    // would satisfy the check.
    log.clear();
    auto app = connect("x");
    std::optional<bytes> answer = hello(*app, r.message);
    EXPECT_EQ(answer.has_value(), r.answered);
    if (!r.answered) {
      EXPECT_TRUE(app->closed_by_core(1000));
      EXPECT_TRUE(log.contains(r.log)) << log.str();
    } else {
      EXPECT_EQ(bytes_at(*answer, "hello.nonce").size(), 32u);
    }
  }
}

TEST_F(app_login, AuthShapes) {
  struct row {
    const char* what;
    std::vector<std::string> protocols;
    bool logs_in;
  };
  const row rows[] = {
      {"no protocols", {}, true},
      {"two protocols", {"chat", "0123456789"}, true},
      {"three protocols", {"a", "b", "c"}, false},
      {"eleven bytes", {"0123456789a"}, false},
      {"empty protocol", {""}, false},
  };
  // No admin is connected to approve these apps, so approve_all lets the rows with valid protocols
  // through to "approved".
  core->approve_all = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    log.clear();
    auto app = connect("shapes");
    login_result result = app->login(r.protocols, false);
    EXPECT_EQ(result.status == "approved", r.logs_in) << result.status;
    if (!r.logs_in) {
      EXPECT_TRUE(app->closed_by_core(1000));
      EXPECT_TRUE(log.contains("app auth: shapes: at most 2 protocols of 1..10 bytes"))
          << log.str();
    }
  }
}

TEST_F(app_login, BadSignatureClosesTheSlot) {
  auto app = connect("forger");
  // The hello carries the client's real public key and must be answered. That leaves the 64 zero
  // bytes sent as signature as the only reason for the close.
  ASSERT_TRUE(
      hello(*app, hello_with(cb::blob(app->public_key()), cb::blob(32, 2), cb::text("forger"))));
  app->send_frame(cb::map({{"auth", cb::map({{"sig", cb::blob(64, 0)}})}}));
  EXPECT_TRUE(app->closed_by_core(1000));
  EXPECT_TRUE(log.contains("app auth: slot 0 (forger): bad signature")) << log.str();
}

TEST_F(app_login, SecondLoginOfTheSameAppIsDenied) {
  auto admin = app("dashboard", true);
  // The same seed gives the same key, so the core sees one app connecting twice.
  auto twin = connect("dashboard", admin->seed());
  login_result r = twin->login({}, true);
  EXPECT_EQ(r.status, "denied");
  EXPECT_EQ(r.reason, "this app is already connected");
  EXPECT_TRUE(r.core_signed);

  // A login that is still pending counts as connected too: its twin gets the same refusal.
  auto waiting = app("waiting", true, "pending");
  auto waiting_twin = connect("waiting", waiting->seed());
  EXPECT_EQ(waiting_twin->login({}, true).reason, "this app is already connected");
}

TEST_F(app_login, DecisionOrder) {
  auto admin = app("dashboard", true, "approved", {"velk"});
  // A known app asking for its protocols in another order comes in at once.
  auto known = connect("known");
  login_result first = known->login({"a", "b"}, false);
  ASSERT_EQ(first.status, "pending");
  // Approval stores the protocols a and b without admin. The logins below are compared with that
  // record.
  ASSERT_EQ(velk_app_approve(core.get(), first.app_id.data()), 0);
  bytes seed = known->seed();
  // Dropping the client closes its end, and pumping lets the core notice. Without both steps the
  // next login would be denied as already connected.
  known.reset();
  pump();
  EXPECT_EQ(connect("known", seed)->login({"b", "a"}, false).status, "approved");
  // ... but not when it now asks for admin that its record lacks.
  pump();
  EXPECT_EQ(connect("known", seed)->login({"b", "a"}, true).status, "pending");
  pump();
  // Another protocol set is a new question too.
  EXPECT_EQ(connect("known", seed)->login({"a"}, false).status, "pending");
}

TEST_F(app_login, StoredDenialWinsOverApproveAllAndInProcess) {
  ASSERT_EQ(velk_app_transport_add("inproc"), 0);
  ASSERT_EQ(velk_app_transports_start(core.get()), 0);
  core->approve_all = 1;
  auto app = connect("pest");
  login_result r = app->login();
  ASSERT_EQ(r.status, "approved");
  // The denial is stored for an app that was approved a moment ago, so it has to replace that
  // approval.
  velk_app_perm_deny(core.get(), r.app_id.data(), "pest");
  bytes seed = app->seed();
  app.reset();
  pump();
  // Both ways in are tried while approve_all is still set. Transport 0 is the one the core treats
  // as an in-process host, which would otherwise be approved without a question.
  for (int transport : {-1, 0}) {
    SCOPED_TRACE(transport);
    login_result again = connect("pest", seed, transport)->login();
    EXPECT_EQ(again.status, "denied");
    EXPECT_EQ(again.reason, "denied by the user");
  }
  // With approve_all off, the approval below can only come from the in-process rule, as the log
  // line confirms.
  core->approve_all = 0;
  EXPECT_EQ(connect("embedded", {}, 0)->login().status, "approved");
  EXPECT_TRUE(log.contains("app auth: embedded approved: in-process host")) << log.str();
}

TEST_F(app_login, PendingAppsAreListedAndTheirDepartureSignalled) {
  auto admin = app("dashboard", true);
  int32_t signals = admin->send_request("signals");
  // The subscription must be in place before the waiting app connects, or its app.pending signal
  // would be missed.
  ASSERT_TRUE(admin->await("sig", signals));
  auto waiting = app("waiting", true, "pending", {"x"});
  EXPECT_NE(diag(admin->await("sig", signals).value_or(bytes{})).find("app.pending"),
            std::string::npos);
  velk_app_pending list[4];
  ASSERT_EQ(velk_app_pending_list(list, 4), 1);
  EXPECT_STREQ(list[0].name, "waiting");
  EXPECT_EQ(list[0].admin, 1);
  EXPECT_EQ(list[0].protocol_count, 1);
  // Frames of a pending app are ignored; its slot stays.
  waiting->send_frame(cb::map({{"op", cb::text("version")}, {"id", cb::uint(1)}}));
  EXPECT_FALSE(waiting->read_frame(200));
  // Closing a pending connection withdraws its question: the admin gets app.pending once more and
  // the list is empty again.
  waiting.reset();
  EXPECT_NE(diag(admin->await("sig", signals).value_or(bytes{})).find("app.pending"),
            std::string::npos);
  EXPECT_EQ(velk_app_pending_list(list, 4), 0);
}

TEST_F(app_login, AdminDenialIsSentWithoutSignature) {
  auto admin = app("dashboard", true);
  auto waiting = connect("waiting");
  login_result r = waiting->login({}, true);
  ASSERT_EQ(r.status, "pending");
  ASSERT_EQ(velk_app_deny(core.get(), r.app_id.data()), 0);
  std::optional<bytes> told = waiting->read_frame(1000);
  ASSERT_TRUE(told);
  // The whole message is compared, so an added signature field would fail here.
  EXPECT_EQ(diag(*told), "{\"auth\": {\"status\": \"denied\", \"appId\": " +
                             diag(cb::blob(r.app_id)) + ", \"reason\": \"denied by the user\"}}");
  // The denial took the app off the pending list, so a second decision finds nothing and returns
  // -1.
  EXPECT_EQ(velk_app_deny(core.get(), r.app_id.data()), -1);
  EXPECT_EQ(velk_app_approve(core.get(), r.app_id.data()), -1);
}

TEST_F(app_login, AConnectedSlotWithoutADescriptorIsReleasedWithItsLogin) {
  auto admin = app("dashboard", true);
  auto waiting = app("waiting", true, "pending");
  // The id is copied out while the slot is still in use, because the registry is searched for it
  // after the slot is released.
  bytes admin_id(velk_app_slot_at(0)->app_id, velk_app_slot_at(0)->app_id + 32);
  // Both slots are left connected without a descriptor.
  for (int slot : {0, 1}) {
    velk_app_slot* s = velk_app_slot_at(slot);
    close(s->fd);
    s->fd = -1;
  }
  // The server is run directly with an empty poll set, so the slots are handled with no descriptor
  // reported ready.
  velk_make_app_server(core.get())->serve(velk_poll_set{});
  EXPECT_TRUE(log.contains("App slot 0 is CONNECTED with bad fd -1")) << log.str();
  EXPECT_FALSE(velk_app_slot_at(0)->connected);
  EXPECT_EQ(velk_app_registry_find(core.get(), admin_id.data()), nullptr);
  velk_app_pending list[4];
  EXPECT_EQ(velk_app_pending_list(list, 4), 0);
  // The next connection in slot 0 has to log in like any other.
  auto next = connect("next");
  EXPECT_FALSE(velk_app_slot_at(0)->bound);
  // The slot's former user was an admin. The newcomer has its own key and an admin record exists,
  // so it has to wait.
  EXPECT_EQ(next->login({}, true).status, "pending");
}

}  // namespace
}  // namespace velk_test
