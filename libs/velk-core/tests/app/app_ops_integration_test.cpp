// The app-facing operations through a real core: the operation table, every
// argument error, access classes, and the admin, app and host operations.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "app_fixture.h"

namespace velk_test {
namespace {

// Replies are compared with their id written as ID.
std::string ack_of(const std::string& data) { return "{\"data\": " + data + ", \"ack\": ID}"; }

// err_of(404, "App not found") gives {"data": {"code": 404, "msg": "App not found"}, "err": ID}.
// The message is inserted without escaping, so it must not hold quotes or backslashes.
std::string err_of(int code, const std::string& msg) {
  return "{\"data\": {\"code\": " + std::to_string(code) + ", \"msg\": \"" + msg +
         "\"}, \"err\": ID}";
}

// Makes a call and returns the reply as text with its id replaced, so that expected replies need
// not count requests. After request 12 a reply ending in "12}" ends in "ID}". A reply to another
// request does not match: with 2 as the last id, "12}" becomes "1ID}". The size test keeps a reply
// shorter than the id from giving a negative position.
std::string ask(app_client& app, const std::string& op, const bytes& args = {}) {
  std::string reply = diag(app.call(op, args));
  std::string id = std::to_string(app.last_id()) + "}";
  if (reply.size() >= id.size() && reply.compare(reply.size() - id.size(), id.size(), id) == 0) {
    reply.replace(reply.size() - id.size(), id.size(), "ID}");
  }
  return reply;
}

// Starts each test with a fresh core and one admin app logged in. The admin has to be the first
// app: a later one asking for admin would only be pending, and plain() needs an admin to approve
// its apps.
class app_ops : public unix_core {
 protected:
  void SetUp() override {
    unix_core::SetUp();
    admin = connect("dashboard");
    login_result r = admin->login({"velk"}, true);
    ASSERT_EQ(r.status, "approved");
    admin_id = r.app_id;
  }

  // A non-admin app, quarantined and then approved by the admin.
  std::unique_ptr<app_client> plain(const std::string& name, bytes* id = nullptr) {
    auto client = connect(name);
    login_result r = client->login({"notes"}, false);
    EXPECT_EQ(r.status, "pending");
    // The reply to the approval is not looked at here. The two frames read from the new client
    // show whether it worked, and reading them leaves the client ready for calls.
    admin->call("app.approve", cb::array({cb::blob(r.app_id)}));
    EXPECT_EQ(text_at(client->read_frame().value_or(bytes{}), "auth.status"), "approved");
    EXPECT_EQ(text_at(client->read_frame().value_or(bytes{}), "signal"), "ready");
    if (id != nullptr) *id = r.app_id;
    return client;
  }

  // Returns only after the core has answered the subscription. Changes made afterwards are
  // therefore signalled, and next_signal() does not mistake that first answer for one.
  int32_t subscribe(app_client& app) {
    int32_t id = app.send_request("signals");
    EXPECT_TRUE(app.await("sig", id));
    return id;
  }

  std::string next_signal(app_client& app, int32_t id) {
    return diag(app.await("sig", id).value_or(bytes{}));
  }

  std::unique_ptr<app_client> admin;
  bytes admin_id;
};

TEST_F(app_ops, MethodsListsTheOperationTableInOrder) {
  std::ifstream golden(std::string(VELK_APP_TEST_DIR) + "/methods_golden.txt");
  ASSERT_TRUE(golden.good());
  std::string expected = "{";
  std::string line;
  int count = 0;
  while (std::getline(golden, line)) {
    // A golden line holds the name, arguments and description, separated by tabs. A missing or
    // empty field leaves its string empty, and its key is then left out: a line with only a name
    // becomes "name": {}.
    std::stringstream fields(line);
    std::string op, args, doc;
    std::getline(fields, op, '\t');
    std::getline(fields, args, '\t');
    std::getline(fields, doc, '\t');
    if (count++ > 0) expected += ", ";
    expected += "\"" + op + "\": {";
    if (!args.empty()) expected += "\"args\": \"" + args + "\"";
    if (!args.empty() && !doc.empty()) expected += ", ";
    if (!doc.empty()) expected += "\"doc\": \"" + doc + "\"";
    expected += "}";
  }
  expected += "}";
  // The count guards against a golden file that was cut short or extended by accident. A new
  // operation needs its line in the file and a new number here.
  EXPECT_EQ(count, 71);
  EXPECT_EQ(ask(*admin, "methods"), ack_of(expected));
}

TEST_F(app_ops, ArgumentErrors) {
  // The caller's own id stands for a registered app, and in some rows for just any buffer of 32
  // bytes. The stranger's id has the right shape but belongs to no app, so it passes the argument
  // check and fails the lookup. The uid is well formed but not granted to anyone.
  const bytes me = cb::blob(admin_id);
  const bytes stranger = cb::blob(32, 0x5a);
  const bytes uid = cb::blob(32, 0x11);
  struct row {
    const char* op;
    bytes args;
    int code;
    const char* msg;
  };
  // The rows also fix the order of the checks. app.setContacts first complains about missing
  // settings, then about the mode's type, then about an unknown app, and last about an identity
  // that is not granted. Limits are tested at the first refused value: a 48-byte host name, a
  // 32-byte request type.
  const row rows[] = {
      {"host.setName", cb::array({}), 400, "Argument 1 must be string"},
      {"host.setName", cb::array({cb::text(std::string(48, 'n'))}), 400, "Name too long"},
      {"host.skipConnectionAcl", cb::array({cb::text("yes")}), 306, "Argument must be bool"},
      {"app.approve", cb::array({}), 400, "Argument 0 must be an app id Buffer(32)"},
      {"app.approve", cb::array({cb::blob(31, 1)}), 400, "Argument 0 must be an app id Buffer(32)"},
      {"app.approve", cb::array({stranger}), 404, "No pending app with that id"},
      {"app.deny", cb::array({cb::text("x")}), 400, "Argument 0 must be an app id Buffer(32)"},
      {"app.deny", cb::array({stranger}), 404, "No pending app with that id"},
      {"app.remove", cb::array({cb::blob(33, 1)}), 400, "Argument 0 must be wsid Buffer(32)"},
      {"app.remove", cb::array({me}), 400, "Cannot remove yourself"},
      {"app.remove", cb::array({stranger}), 404, "App not found"},
      {"app.grantIdentity", cb::array({}), 400, "Argument 0 must be wsid Buffer(32)"},
      {"app.grantIdentity", cb::array({me, cb::uint(5)}), 400, "Argument 1 must be uid Buffer(32)"},
      {"app.revokeIdentity", cb::array({cb::null(), uid}), 400,
       "Argument 0 must be wsid Buffer(32)"},
      {"app.revokeIdentity", cb::array({me}), 400, "Argument 1 must be uid Buffer(32)"},
      {"app.setAdmin", cb::array({cb::blob(31, 1)}), 400, "Argument 0 must be wsid Buffer(32)"},
      {"app.setAdmin", cb::array({me, cb::uint(1)}), 400, "Argument 1 must be boolean"},
      {"app.setAdmin", cb::array({me, cb::boolean(false)}), 400,
       "Cannot remove admin from the last admin app"},
      {"app.peers", cb::array({}), 400, "Argument 0 must be wsid Buffer(32)"},
      {"app.setContacts", cb::array({me, uid}), 400, "Argument 2 must be settings object"},
      {"app.setContacts", cb::array({me, uid, cb::map({{"mode", cb::uint(1)}})}), 400,
       "settings.mode must be string"},
      {"app.setContacts", cb::array({stranger, uid, cb::map({{"mode", cb::text("all")}})}), 404,
       "App not found"},
      {"app.setContacts", cb::array({me, uid, cb::map({{"mode", cb::text("all")}})}), 400,
       "Identity not granted to app"},
      {"app.getContacts", cb::array({me}), 400, "Argument 1 must be uid Buffer(32)"},
      {"app.getContacts", cb::array({stranger, uid}), 404, "App not found"},
      {"app.getContacts", cb::array({me, uid}), 400, "Identity not granted to app"},
      {"admin.request", cb::array({}), 400, "Argument 0 (type) must be string"},
      {"admin.request", cb::array({cb::text("")}), 400, "Invalid type length"},
      {"admin.request", cb::array({cb::text(std::string(32, 't'))}), 400, "Invalid type length"},
      {"admin.response", cb::array({cb::text("1")}), 400, "Argument 0 (id) must be int"},
      {"admin.response", cb::array({cb::uint(1), cb::text("yes")}), 400,
       "Argument 1 (success) must be bool"},
      {"admin.response", cb::array({cb::uint(99), cb::boolean(true)}), 404, "Request not found"},
      {"no.such.op", cb::array({}), 8, "Command not found or permission denied."},
      {"connection.apps", cb::array({}), 307, "Argument 0 not object."},
      {"connection.apps", cb::array({cb::map({{"luid", me}, {"ruid", cb::text("x")}})}), 307,
       "Argument ruid not Buffer."},
      {"connection.apps", cb::array({cb::map({{"luid", me}, {"ruid", me}, {"rhid", cb::blob(bytes(31, 1))}})}),
       307, "Argument rhid not Buffer(32)."},
      {"connection.apps", cb::array({cb::map({{"luid", me}, {"ruid", me}, {"rhid", me}})}), 39,
       "Connection not found."},
      {"identity.contact.request.send", cb::array({me, cb::blob(cb::map({{"data", cb::uint(1)}}))}), 345,
       "Cert does not have { data: <Buffer> }."},
      {"identity.contact.request.send",
       cb::array({me, cb::blob(cb::map({{"data", cb::blob(cb::map({{"uid", me}, {"name", cb::text("n")}}))}}))}),
       351, "signers[0].pubkey not found in cert"},
  };
  // All rows share one core and one admin connection. This works because each call is refused and
  // so changes nothing for the next, even the attempt to take the last admin's flag.
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.op) + " " + diag(r.args));
    EXPECT_EQ(ask(*admin, r.op, r.args), err_of(r.code, r.msg));
  }
}

TEST_F(app_ops, NonAdminAppsAreRefusedAdminOpsBeforeArgumentsAreRead) {
  auto app = plain("notes");
  for (const char* op :
       {"methods", "app.list", "app.remove", "host.setName", "identity.create", "admin.requests"}) {
    SCOPED_TRACE(op);
    // The single number is a wrong argument for operations such as app.remove, which would answer
    // an admin with 400. Getting 403 shows that permission is checked first.
    EXPECT_EQ(ask(*app, op, cb::array({cb::uint(1)})), err_of(403, "Admin permission required"));
  }
  // The same connection can still use operations that are open to plain apps.
  EXPECT_EQ(ask(*app, "permissions"), ack_of(R"({"admin": false, "identities": []})"));
  EXPECT_EQ(ask(*app, "version"), ack_of("\"v0.2.1\""));
}

TEST_F(app_ops, AdminRequestsReachTheAdminAndTheAnswerReachesTheApp) {
  bytes app_id;
  auto app = plain("notes", &app_id);
  // Both sides subscribe before the request is made, since each of them waits below for a signal
  // that the other one causes.
  int32_t admin_signals = subscribe(*admin);
  int32_t app_signals = subscribe(*app);

  EXPECT_EQ(ask(*app, "admin.request",
                cb::array({cb::text("identity"), cb::map({{"uid", cb::uint(3)}})})),
            ack_of(R"({"id": 1})"));
  // The signal and the list must describe the request identically, so one text serves for both.
  std::string request =
      "{\"id\": 1, \"appId\": " + diag(cb::blob(app_id)) +
      ", \"requestType\": \"identity\", \"appName\": \"notes\", \"access\": {\"uid\": 3}}";
  EXPECT_EQ(next_signal(*admin, admin_signals), "{\"data\": [\"admin.request\", " + request +
                                                    "], \"sig\": " + std::to_string(admin_signals) +
                                                    "}");
  EXPECT_EQ(ask(*admin, "admin.requests"), ack_of("[" + request + "]"));
  // A text instead of a map: the request carries no access.
  EXPECT_EQ(ask(*app, "admin.request", cb::array({cb::text("relay"), cb::text("please")})),
            ack_of(R"({"id": 2})"));
  EXPECT_EQ(next_signal(*admin, admin_signals).find("access"), std::string::npos);

  // Request 2 is still waiting, so the answer has to find its request by id and not by position.
  EXPECT_EQ(
      ask(*admin, "admin.response", cb::array({cb::uint(1), cb::boolean(true), cb::text("done")})),
      ack_of("true"));
  // The answer goes to the app that asked, with the type of its request and the admin's optional
  // text as message.
  EXPECT_EQ(next_signal(*app, app_signals),
            "{\"data\": [\"admin.response\", {\"id\": 1, \"requestType\": \"identity\", "
            "\"success\": true, "
            "\"message\": \"done\"}], \"sig\": " +
                std::to_string(app_signals) + "}");
  // Every admin app hears that the list changed: a prompt open elsewhere
  // for the answered request reads the list again and drops it.
  EXPECT_EQ(next_signal(*admin, admin_signals), "{\"data\": [\"app\"], \"sig\": " + std::to_string(admin_signals) + "}");
  // Answering removes the request, so it can be decided only once; a second answer finds nothing.
  EXPECT_EQ(ask(*admin, "admin.response", cb::array({cb::uint(1), cb::boolean(false)})),
            err_of(404, "Request not found"));
}

// Admin requests are bounded per app, in all and in size (the access map,
// such as a long "why"): the owner's list always answers with every request
// kept, and one app's requests leave room for the others'.
TEST_F(app_ops, AdminRequestsAreBoundedAndTheListAlwaysAnswers) {
  std::vector<std::unique_ptr<app_client>> apps;
  std::vector<bytes> ids(9);
  for (int i = 0; i < 9; ++i) apps.push_back(plain("app" + std::to_string(i), &ids[i]));  // with the admin: 10
  // The bytes that CBOR adds around the text, measured on a sample: a head for the map, the key,
  // and a head for the text. The text head has the same size for lengths from 256 to 65535, so the
  // figure also holds for the sizes used below. access_of(1024) is thus exactly 1024 bytes when
  // encoded.
  const size_t overhead = cb::map({{"why", cb::text(std::string(1000, 'w'))}}).size() - 1000;
  auto access_of = [&](size_t size) { return cb::map({{"why", cb::text(std::string(size - overhead, 'w'))}}); };
  auto request = [&](app_client& app, const std::string& type, const bytes& access) {
    return ask(app, "admin.request", cb::array({cb::text(type), access}));
  };
  // Returns the app ids in list order, with one entry for each request. The ack check tells a real
  // but empty list from an error reply, which would also have no entry 0. The loop stops at the
  // first index without an app id.
  auto listed = [&] {
    bytes list = admin->call("admin.requests");
    EXPECT_TRUE(int_at(list, "ack").has_value()) << diag(list);
    std::vector<bytes> from;
    for (int i = 0;; ++i) {
      bytes app_id = bytes_at(list, ("data." + std::to_string(i) + ".appId").c_str());
      if (app_id.empty()) break;
      from.push_back(app_id);
    }
    return from;
  };

  // One size far above the limit, one a single byte above it, then the limit itself. The refused
  // requests use up no id, as the accepted one gets 1.
  EXPECT_EQ(request(*apps[0], "admin", access_of(4000)), err_of(400, "Argument 1 (access) too large"));
  EXPECT_EQ(request(*apps[0], "admin", access_of(1025)), err_of(400, "Argument 1 (access) too large"));
  EXPECT_EQ(request(*apps[0], "admin", access_of(1024)), ack_of(R"({"id": 1})"));
  const std::string type31(31, 't');
  // Starts at 1 for the 1024-byte request already waiting. Of the 60 attempts 7 are accepted,
  // which makes 8, and the other 53 get the 429 error.
  int accepted = 1;
  for (int i = 0; i < 60; ++i) {
    std::string reply = request(*apps[0], type31, cb::map({}));
    if (reply.find("\"ack\"") != std::string::npos) {
      ++accepted;
    } else {
      EXPECT_EQ(reply, err_of(429, "Too many requests waiting from this app"));
    }
  }
  EXPECT_EQ(accepted, 8);
  // The first app holds ids 1 to 8, so another app's request gets 9 and is not affected by the
  // first app's limit.
  EXPECT_EQ(request(*apps[1], "identity", cb::map({})), ack_of(R"({"id": 9})"));
  EXPECT_EQ(listed().size(), 9u);
  EXPECT_EQ(listed().back(), ids[1]);
  // An answered request makes room for the app's next.
  EXPECT_EQ(ask(*admin, "admin.response", cb::array({cb::uint(1), cb::boolean(false)})), ack_of("true"));
  // The answered request left the app with seven, so one more fits. It gets id 10: the freed id 1
  // is not used again.
  EXPECT_EQ(request(*apps[0], "admin", access_of(1024)), ack_of(R"({"id": 10})"));

  // Eight apps with eight of the largest requests each fill the list; the
  // ninth app is told so, and the list still answers whole.
  for (int a = 1; a < 8; ++a) {
    // The list holds 9 requests at the start, 8 from the first app and 1 from the second. The
    // second app adds 7 to reach 16, and each later app adds 8, up to 64. Reading the list before
    // each request also proves that it answers at each size on the way.
    while (listed().size() < static_cast<size_t>(8 * (a + 1))) {
      ASSERT_NE(request(*apps[a], "admin", access_of(1024)).find("\"ack\""), std::string::npos);
    }
  }
  // This app has no request waiting, so the refusal comes from the total of 64 and not from its
  // own limit of 8.
  EXPECT_EQ(request(*apps[8], "identity", cb::map({})), err_of(503, "Too many admin requests waiting"));
  std::vector<bytes> all = listed();
  ASSERT_EQ(all.size(), 64u);
  // The last app to fill the list has all its eight requests in it, so none was dropped to keep
  // the list short.
  EXPECT_EQ(std::count(all.begin(), all.end(), ids[7]), 8);
}

TEST_F(app_ops, GrantsAndContactSettings) {
  bytes app_id;
  auto app = plain("notes", &app_id);
  int32_t app_signals = subscribe(*app);
  const bytes wsid = cb::blob(app_id);
  const bytes uid = cb::blob(32, 0x11);
  const bytes friend_uid = cb::blob(32, 0x22);

  // The grant is made by the admin, but the signal goes to the app whose identities changed.
  EXPECT_EQ(ask(*admin, "app.grantIdentity", cb::array({wsid, uid})), ack_of("true"));
  EXPECT_EQ(next_signal(*app, app_signals),
            "{\"data\": [\"identity\"], \"sig\": " + std::to_string(app_signals) + "}");
  EXPECT_EQ(ask(*app, "permissions"),
            ack_of("{\"admin\": false, \"identities\": [" + diag(uid) + "]}"));

  struct contacts_case {
    bytes settings;
    std::string stored;
  };
  // The first case keeps the 32-byte contact and drops the 31-byte one without an error. Modes are
  // case-sensitive, and an unknown one such as "ALL" is stored as "none". Each call replaces the
  // earlier settings: the contact from the first case is gone in the second.
  const contacts_case cases[] = {
      {cb::map(
           {{"mode", cb::text("allow")}, {"contacts", cb::array({friend_uid, cb::blob(31, 1)})}}),
       "{\"mode\": \"allow\", \"contacts\": [" + diag(friend_uid) + "]}"},
      {cb::map({{"mode", cb::text("ALL")}}), "{\"mode\": \"none\", \"contacts\": []}"},
      {cb::map({{"mode", cb::text("deny")}}), "{\"mode\": \"deny\", \"contacts\": []}"},
      {cb::map({{"mode", cb::text("none")}}), "{\"mode\": \"none\", \"contacts\": []}"},
  };
  for (const contacts_case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(ask(*admin, "app.setContacts", cb::array({wsid, uid, c.settings})), ack_of("true"));
    EXPECT_EQ(ask(*admin, "app.getContacts", cb::array({wsid, uid})), ack_of(c.stored));
  }
  EXPECT_EQ(ask(*admin, "app.revokeIdentity", cb::array({wsid, uid})), ack_of("true"));
  // Revoking a grant that no longer exists is not an error: the answer is false.
  EXPECT_EQ(ask(*admin, "app.revokeIdentity", cb::array({wsid, uid})), ack_of("false"));
  EXPECT_EQ(ask(*app, "permissions"), ack_of(R"({"admin": false, "identities": []})"));
}

TEST_F(app_ops, AppListAndAdminFlag) {
  bytes app_id;
  auto app = plain("notes", &app_id);
  std::string listed = ask(*admin, "app.list");
  EXPECT_NE(
      listed.find("\"name\": \"dashboard\", \"admin\": true, \"denied\": false, \"online\": true, "
                  "\"protocol\": \"velk\", \"identities\": []"),
      std::string::npos)
      << listed;
  EXPECT_NE(listed.find("\"name\": \"notes\", \"admin\": false"), std::string::npos) << listed;
  // For an unknown app this operation answers false, where app.remove gives a 404 error.
  EXPECT_EQ(ask(*admin, "app.setAdmin", cb::array({cb::blob(32, 9), cb::boolean(true)})),
            ack_of("false"));
  // The other app is promoted first. In the opposite order the caller would be the last admin and
  // its own change would be refused.
  EXPECT_EQ(ask(*admin, "app.setAdmin", cb::array({cb::blob(app_id), cb::boolean(true)})),
            ack_of("true"));
  // Two admin records now: the caller may give its own flag up.
  EXPECT_EQ(ask(*admin, "app.setAdmin", cb::array({cb::blob(admin_id), cb::boolean(false)})),
            ack_of("true"));
  EXPECT_EQ(ask(*admin, "app.peers", cb::array({cb::blob(app_id)})), ack_of("[]"));
}

TEST_F(app_ops, RemovingAnAppClosesItsConnectionAndForgetsADenial) {
  bytes app_id;
  auto app = plain("notes", &app_id);
  // Subscribing after plain() keeps the signals of that app's login and approval out of the way,
  // so the next one belongs to the removal.
  int32_t admin_signals = subscribe(*admin);
  EXPECT_EQ(ask(*admin, "app.remove", cb::array({cb::blob(app_id)})), ack_of("true"));
  EXPECT_TRUE(app->closed_by_core());
  // The admin hears about the removal although it made the call itself.
  EXPECT_EQ(next_signal(*admin, admin_signals),
            "{\"data\": [\"app\"], \"sig\": " + std::to_string(admin_signals) + "}");
  EXPECT_EQ(ask(*admin, "app.list").find("notes"), std::string::npos);

  auto pest = connect("pest");
  login_result r = pest->login({}, false);
  ASSERT_EQ(r.status, "pending");
  // The denial is stored first, then removed with the record. The same seed would otherwise be
  // answered "denied" at the next login; now the core asks again.
  admin->call("app.deny", cb::array({cb::blob(r.app_id)}));
  admin->call("app.remove", cb::array({cb::blob(r.app_id)}));
  EXPECT_EQ(connect("pest", pest->seed())->login({}, false).status, "pending");
}

// Approving while the registry is full would leave an approved app whose
// every frame is dropped: the login is told it is denied, the admin gets an
// error, nothing is stored as approved and no "app" signal goes out.
TEST_F(app_ops, ApprovingWithTheRegistryFullIsAnErrorAndStoresNothing) {
  std::vector<std::unique_ptr<app_client>> apps;
  for (int i = 0; i < 9; ++i) apps.push_back(plain("app" + std::to_string(i)));  // with the admin: 10
  auto late = connect("late");
  login_result r = late->login({"notes"}, false);
  ASSERT_EQ(r.status, "pending");
  // The late app's login has already raised its own app.pending signal. Subscribing after it means
  // that only signals from the approval onwards are collected.
  int32_t admin_signals = subscribe(*admin);
  EXPECT_EQ(ask(*admin, "app.approve", cb::array({cb::blob(r.app_id)})), err_of(500, "App registry full"));
  // The failed approval still ends the wait: the app is told it is denied, and the pending list is
  // empty afterwards.
  auto answer = late->read_frame().value_or(bytes{});
  EXPECT_EQ(text_at(answer, "auth.status"), "denied") << diag(answer);
  EXPECT_EQ(ask(*admin, "app.list").find("late"), std::string::npos);
  EXPECT_EQ(ask(*admin, "app.pending"), ack_of("[]"));
  // The signals up to the next identity change: the pending list changed,
  // the registry did not.
  admin->call("identity.create", cb::array({cb::text("Fence")}));
  std::vector<std::string> seen;
  // Signals arrive in the order they were raised, so once "identity" is seen, any signal from the
  // approval has been collected too. This proves that no "app" signal was sent without waiting for
  // a timeout.
  while (seen.empty() || seen.back() != "identity") {
    auto frame = admin->await("sig", admin_signals);
    ASSERT_TRUE(frame);
    seen.push_back(text_at(*frame, "data.0"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"app.pending", "identity"}));

  // With room again the app asks again: it was never approved.
  apps.pop_back();
  EXPECT_EQ(connect("late", late->seed())->login({"notes"}, false).status, "pending");
}

TEST_F(app_ops, HostOperations) {
  // The longest name accepted; 48 bytes are refused as too long.
  const std::string name(47, 'h');
  EXPECT_EQ(ask(*admin, "host.setName", cb::array({cb::text(name)})),
            ack_of(R"({"success": true})"));
  // The id is compared with the one in the configuration file, so the reply and the stored host
  // identity must agree.
  std::string host = ask(*admin, "host.get");
  EXPECT_NE(host.find("\"hid\": " + diag(cb::blob(host_id_from_config()))), std::string::npos)
      << host;
  EXPECT_NE(host.find("\"name\": \"" + name + "\""), std::string::npos) << host;
  EXPECT_EQ(
      ask(*admin, "host.config"),
      ack_of("{\"version\": \"v0.2.1\", \"hid\": " + diag(cb::blob(host_id_from_config())) + "}"));
  // The call succeeds: the warning comes as ordinary data in an ack, not as an error.
  EXPECT_EQ(ask(*admin, "host.skipConnectionAcl", cb::array({cb::boolean(true)})),
            ack_of(R"({"msg": "Warning: the core is set to insecure state!"})"));
}

// Uses its own core instead of the fixture, because it needs the -Q option. With it the apps are
// approved without an admin, so all ten places can be filled by plain logins.
TEST(app_registry_full, TheEleventhAppIsToldItIsDenied) {
  core_process core;
  std::string path = (core.dir() / "c.sock").string();
  core.start({"-Q", "-t", "unix:" + path});
  ASSERT_TRUE(core.wait_for_log("App transport: unix:"));
  std::vector<std::unique_ptr<app_client>> apps;
  // The clients are kept in the vector because a destroyed client would give its place back.
  for (int i = 0; i < 10; ++i) {
    int fd = app_client::connect_unix(path);
    apps.push_back(std::make_unique<app_client>(fd, fd, "app" + std::to_string(i)));
    ASSERT_EQ(apps.back()->login().status, "approved");
  }
  int fd = app_client::connect_unix(path);
  app_client eleventh(fd, fd, "eleventh");
  login_result r = eleventh.login();
  EXPECT_EQ(r.status, "denied");
  EXPECT_EQ(r.reason, "too many apps are connected");
  apps.pop_back();
  // The log names the app and words the reason differently from the text sent to it, so both are
  // checked.
  EXPECT_TRUE(core.wait_for_log("app auth: eleventh: app registry full"));
}

}  // namespace
}  // namespace velk_test
