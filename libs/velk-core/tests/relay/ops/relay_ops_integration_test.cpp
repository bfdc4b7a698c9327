// relay.* and nearby.* through the app protocol of a core child (-n -b -l):
// argument errors, admin-only access, and what relay.add/remove save.
#include <fstream>
#include <iterator>

#include "app/app_fixture.h"

namespace velk_test {
namespace {

// Replies and the saved file are both turned into diagnostic text and searched for fragments, so a
// check sees the answer and its effect on disk. conf() reads velk.conf afresh from the core's
// directory on every call, and gives empty bytes when the file cannot be opened. Requests on one
// admin connection are numbered in order, which fixes the ack values expected in the second test.
class RelayOps : public unix_core {
 protected:
  bytes conf() const {
    std::ifstream in(core.dir() / "velk.conf", std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(RelayOps, ArgumentErrorsAndAdminOnly) {
  auto admin = app("dashboard", true);
  struct row {
    const char* op;
    bytes args;
    const char* expected;
  };
  // Rows match by substring, so some leave out the code. The sizes sit at the edges: a blob of 31
  // bytes fails the 32-byte check, while one of 32 passes and the next argument is judged.
  const row rows[] = {
      {"relay.add", cb::array({}), R"("code": 306, "msg": "Could not add relay. Missing parameter 0.")"},
      {"relay.add", cb::array({cb::uint(4)}),
       R"("msg": "Could not add relay. Expecting string parameter host: 127.0.0.1:40000.")"},
      {"relay.add", cb::array({cb::text(std::string(256, '1'))}), R"("msg": "Could not read relay address string.")"},
      {"relay.remove", cb::array({}), R"("msg": "Could not remove relay. Missing parameter 0.")"},
      {"relay.remove", cb::array({cb::blob(4, 1)}),
       R"("msg": "Could not remove relay. Expecting string parameter host: 127.0.0.1:40000.")"},
      {"nearby.contactRequest", cb::array({cb::blob(31, 1)}), R"("code": 307, "msg": "Argument 1 not Buffer(32).")"},
      {"nearby.contactRequest", cb::array({cb::blob(32, 1), cb::text("x")}), R"("msg": "Argument 2 not Buffer.")"},
      {"nearby.contactRequest", cb::array({cb::blob(32, 1), cb::blob(32, 2), cb::blob(32, 3)}),
       R"("code": 304, "msg": "Nearby entry not found.")"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.op);
    // The streamed text is evaluated only on a mismatch, and then sends the request a second time.
    EXPECT_NE(diag(admin->call(r.op, r.args)).find(r.expected), std::string::npos) << diag(admin->call(r.op, r.args));
  }
  // The refused requests above must have left no entry in either list.
  EXPECT_NE(diag(admin->call("relay.list")).find(R"("data": [])"), std::string::npos);
  EXPECT_NE(diag(admin->call("nearby.list")).find(R"("data": [])"), std::string::npos);

  auto plain = connect("plain");
  login_result r = plain->login({"notes"}, false);
  ASSERT_EQ(r.status, "pending");
  admin->call("app.approve", cb::array({cb::blob(r.app_id)}));
  ASSERT_EQ(text_at(plain->read_frame().value_or(bytes{}), "auth.status"), "approved");
  // Both frames that follow the approval are read here, ahead of the calls whose replies are
  // checked below.
  plain->read_frame();  // "ready"
  // Taken after the approval, so anything that step saves is not counted as a change.
  bytes before = conf();
  for (const char* op : {"relay.add", "relay.list", "nearby.list", "nearby.clear", "nearby.announce"}) {
    EXPECT_NE(diag(plain->call(op, cb::array({cb::text("10.0.0.1:40000")}))).find("Admin permission required"),
              std::string::npos);
  }
  EXPECT_EQ(conf(), before);
}

// Without a client to hold it (-n, no identity) an added relay is still
// kept in velk.conf; relay.remove drops it again.
TEST_F(RelayOps, AddAndRemoveAreSaved) {
  auto admin = app("dashboard", true);
  EXPECT_EQ(diag(admin->call("relay.add", cb::array({cb::text("relay://10.0.0.1:40000")}))),
            R"({"data": true, "ack": 1})");
  EXPECT_NE(diag(conf()).find(R"("relay": ["10.0.0.1:40000"])"), std::string::npos) << diag(conf());
  EXPECT_EQ(diag(admin->call("host.setName", cb::array({cb::text("kept")}))).find("true") != std::string::npos, true);
  // Saving another setting must not lose the relay.
  EXPECT_NE(diag(conf()).find(R"("relay": ["10.0.0.1:40000"])"), std::string::npos) << diag(conf());
  // This is ack 3 because host.setName took 2; a call added earlier on this connection shifts the
  // later numbers.
  EXPECT_EQ(diag(admin->call("relay.remove", cb::array({cb::text("10.0.0.1:40000")}))),
            R"({"data": false, "ack": 3})");  // no client was removed
  EXPECT_EQ(diag(conf()).find("relay"), std::string::npos) << diag(conf());
  EXPECT_EQ(diag(admin->call("nearby.clear")), R"({"data": true, "ack": 4})");
  EXPECT_EQ(diag(admin->call("nearby.announce")), R"({"data": true, "ack": 5})");
}

}  // namespace
}  // namespace velk_test
