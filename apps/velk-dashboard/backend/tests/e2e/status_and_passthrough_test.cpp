// The backend's own operations and the roads to the core, against a real
// embedded core.
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "backend_fixture.h"

namespace velk::dashboard::testing {
namespace {

using namespace std::chrono_literals;

// Polls until the core reports itself connected, sleeping 50 ms between at most 200 tries, so
// about 10 seconds plus the calls themselves. The last status is returned even when the wait ran
// out; a caller that needs the connection has to check it.
cbor::Value status_when_connected(Backend& backend) {
  Answer status;
  for (int i = 0; i < 200; ++i) {
    status = backend.call("core.status");
    const cbor::Value* connected = status.data.find("connected");
    // A missing or non-boolean field counts as not yet connected, so an early or failed answer
    // just leads to another try.
    if (connected != nullptr && connected->is_bool() && connected->as_bool()) break;
    std::this_thread::sleep_for(50ms);
  }
  return status.data;
}

TEST(DashboardStatusTest, ConnectedNormalVersionAndTheEmptyIntroductions) {
  Backend& backend = Backend::get();
  // The whole map is compared, so an additional field in the status would fail as well.
  cbor::Value expected = cbor::Value::map({{text("connected"), cbor::Value::boolean(true)},
                                           {text("login"), text("normal")}});
  EXPECT_EQ(status_when_connected(backend), expected);

  Answer version = backend.call("kernel.version", cbor::Value::text("ignored"));
  ASSERT_TRUE(version.ok);
  EXPECT_EQ(version.data, text("rogue-build"));

  Answer intro = backend.call("introduction.requests");
  ASSERT_TRUE(intro.ok);
  EXPECT_EQ(intro.data, cbor::Value::array());
}

// Opens one signal stream and reads its frames in order: first the "ok", then the health report,
// then whatever follows until an identity signal appears.
TEST(DashboardStatusTest, SignalsStreamOpensWithHealthThenCarriesIdentityChanges) {
  Backend& backend = Backend::get();
  // Waits for the connection first, since the health report below is expected to show every part
  // as ready.
  status_when_connected(backend);
  // The request's id doubles as the stream's id: every signal frame is taken by it, and no
  // ordinary reply is awaited.
  const std::uint64_t stream = backend.send("signals", cbor::Value::array());
  auto first = backend.page().take("sig", stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->find("data"), array({text("ok")}));
  auto health = backend.page().take("sig", stream);
  ASSERT_TRUE(health);
  cbor::Map report;
  for (const auto& [k, v] : std::vector<std::pair<const char*, const char*>>{
           {"status", "ready"}, {"message", "Ready"}, {"db", "ready"}, {"velk", "ready"}, {"store", "ready"},
           {"webserver", "ready"}}) {
    report.emplace_back(text(k), text(v));
  }
  EXPECT_EQ(*health->find("data"), array({text("backend.health"), cbor::Value::map(report)}));

  // Has to come after the stream is open, so that the change has a stream to arrive on.
  backend.create_identity("Signal test");
  bool saw_identity = false;
  // Other signals may come first and are passed over. If nothing arrives at all, 100 takes of 200
  // ms give up after about 20 seconds.
  for (int i = 0; i < 100 && !saw_identity; ++i) {
    auto item = backend.page().take("sig", stream, 200ms);
    if (!item) continue;
    const cbor::Value* data = item->find("data");
    saw_identity = data != nullptr && data->is_array() && !data->as_array().empty() &&
                   data->as_array()[0] == text("identity");
  }
  EXPECT_TRUE(saw_identity);
}

// The "velk" operation takes the name of a core operation and, optionally, its arguments. Success
// gives the core's data as it is; a failure must say whether the backend or the core refused.
TEST(DashboardPassThroughTest, VelkReachesTheCoreAndReportsEveryFailureWithItsText) {
  Backend& backend = Backend::get();
  status_when_connected(backend);

  Answer listed = backend.call("velk", array({text("identity.list")}));
  ASSERT_TRUE(listed.ok) << listed.msg;
  EXPECT_TRUE(listed.data.is_array());

  // The second element holds the arguments for the core, and the third must be ignored.
  Answer host = backend.call("velk", array({text("host.get"), cbor::Value::array(), text("ignored")}));
  ASSERT_TRUE(host.ok) << host.msg;
  EXPECT_TRUE(host.data.find("hid") != nullptr);

  struct Case {
    cbor::Value args;
    std::int64_t code;
    std::string msg;
  };
  // The first three are malformed, and the backend refuses them itself with a 400. The last is
  // well formed, so it reaches the core, whose refusal returns as a 500 with the core's own code 8
  // kept in the text.
  const std::vector<Case> cases = {
      {text("identity.list"), 400, "args must be an array"},
      {cbor::Value::array(), 400, "missing arg 0 (op)"},
      {array({cbor::Value::integer(42)}), 400, "arg 0 (op) must be a string"},
      {array({text("no.such.op")}), 500,
       "velk no.such.op: rpc error 8: Command not found or permission denied."},
  };
  for (const auto& c : cases) {
    Answer a = backend.call("velk", c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.msg, c.msg);
  }
}

TEST(DashboardPassThroughTest, ForwardedOperationsAnswerAsTheCoreDoes) {
  Backend& backend = Backend::get();
  status_when_connected(backend);
  Answer host = backend.call("host.get");
  ASSERT_TRUE(host.ok) << host.msg;
  const cbor::Value* hid = host.data.find("hid");
  ASSERT_NE(hid, nullptr);
  EXPECT_EQ(hid->as_bytes().size(), 32u);

  Answer dht = backend.call("dht.status");
  // Either outcome is accepted, as long as a refusal carries the operation's name in front.
  EXPECT_TRUE(dht.ok || dht.msg.rfind("dht.status: ", 0) == 0) << dht.msg;

  // Arguments pass through untouched: the core itself judges them.
  Answer contacts = backend.call("identity.contact.list", array({cbor::Value::bytes({1, 2})}));
  EXPECT_FALSE(contacts.ok);
  EXPECT_EQ(contacts.code, 500);
  EXPECT_EQ(contacts.msg, "identity.contact.list: rpc error 400: Argument 1 must be Buffer(32)");

  // Every forwarded operation reaches the core under its own name; whatever
  // the core says comes back, its refusals under the operation's name.
  for (const char* op : {"identity.resolve", "identity.contact.list", "host.get", "dht.status", "dht.bootstrap",
                         "dht.announce", "dht.search", "dht.mutable.list", "connection.disconnect"}) {
    // A map would earn a 400 from operations that check their arguments in the backend. Here it
    // must be passed on, so any refusal has to be a 500 in the core's words. An operation that
    // succeeds is accepted without further checks.
    Answer a = backend.call(op, cbor::Value::map());
    if (!a.ok) {
      EXPECT_EQ(a.code, 500) << op;
      // Finding the prefix at position 0 means the message starts with it; the rest is the core's
      // wording and is left open.
      EXPECT_EQ(a.msg.rfind(std::string(op) + ": rpc error ", 0), 0u) << op << ": " << a.msg;
    }
  }

  Answer stopped = backend.call("sync.stopped");
  ASSERT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.data, cbor::Value::array());

  // The directory belongs to another part of the program.
  Answer unknown = backend.call("directory.status");
  EXPECT_EQ(unknown.code, 300);
  EXPECT_EQ(unknown.msg, "No method found: directory.status");
}

// Covers the three ways a command can fail: a body refused through the reject callback, a bad
// argument refused the same way, and an unknown command name, which the return value reports.
TEST(DashboardCommandsTest, RpcSendAndWebuiLogRefuseMalformedBodies) {
  Backend& backend = Backend::get();
  auto object_body = backend.rpc_send_body(nlohmann::json{{"op", "x"}});
  ASSERT_TRUE(object_body);
  EXPECT_EQ(object_body->rfind("rpc_send: body wasn't raw bytes or a JSON byte array: ", 0), 0u) << *object_body;

  // A JSON array of numbers is accepted as bytes, so this body gets as far as the decoder. There
  // 0xa1 opens a map of one pair and 0x62 a text of two bytes, but the input ends before that
  // text.
  auto incomplete = backend.rpc_send_body(nlohmann::json::array({0xa1, 0x62}));
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete->rfind("decode cbor: ", 0), 0u) << *incomplete;

  std::promise<std::string> rejected;
  // True means the command's name was recognised, not that it succeeded; the refusal itself
  // arrives through the second callback.
  EXPECT_TRUE(backend.app().invoke(ShellInvocation{"webui_log", {}, std::vector<std::uint8_t>{1},
                                                   [&](nlohmann::json) { rejected.set_value("resolved"); },
                                                   [&](std::string e) { rejected.set_value(e); }}));
  EXPECT_EQ(rejected.get_future().get(), "webui_log expects JSON payload, got raw bytes");

  std::promise<std::string> bad_channel;
  EXPECT_TRUE(backend.app().invoke(ShellInvocation{"rpc_init", {{"channel", "nope"}}, nlohmann::json(nullptr),
                                                   [&](nlohmann::json) { bad_channel.set_value("resolved"); },
                                                   [&](std::string e) { bad_channel.set_value(e); }}));
  EXPECT_EQ(bad_channel.get_future().get(),
            "invalid channel value `nope`, expected a string in the `__CHANNEL__:ID` format");

  // Near misses of real names: wrong case, a letter short, a letter too many, and empty. Both
  // callbacks are null, so the answer has to come from the return value alone.
  for (const char* name : {"rpc_Init", "rpc_sen", "webui_logs", ""}) {
    EXPECT_FALSE(backend.app().invoke(ShellInvocation{name, {}, nlohmann::json(nullptr), nullptr, nullptr}));
  }
}

// Checks what setup left on disk and in the shell; fetching the backend has already run it to its
// end.
TEST(DashboardSetupTest, LoginEntryGetsItsIconAndTheWindowIsAdjusted) {
  Backend& backend = Backend::get();
  std::ifstream in(backend.root() / "config" / "autostart" / "Velk.desktop");
  std::string entry((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(entry,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Velk\nComment=Velk startup script\nExec=/usr/bin/velk "
            "\nStartupNotify=false\nTerminal=false\nIcon=Velk\n");
  // Exactly one adjustment, as the backend is set up once per process.
  EXPECT_EQ(backend.shell().window_adjusted, 1);
  EXPECT_TRUE(std::filesystem::exists(backend.root() / "data" / "rendered.db"));
  EXPECT_TRUE(std::filesystem::is_directory(backend.root() / "run" / "core"));
}

}  // namespace
}  // namespace velk::dashboard::testing
