// Each app transport carries a whole login and a call; framing faults end
// only their own slot; a non-reading app loses its slot after 30 s of clock.
#include <sys/wait.h>
#include <unistd.h>

#include "app_fixture.h"
#include "host_link.h"

namespace velk_test {
namespace {

void expect_admin_session(app_client& app) {
  login_result r = app.login({"velk"}, true);
  EXPECT_EQ(r.status, "approved") << r.reason;
  EXPECT_TRUE(r.core_signed);
  EXPECT_EQ(diag(app.call("version")), R"({"data": "v0.2.1", "ack": 1})");
}

TEST(app_transports, Tcp) {
  core_process core;
  uint16_t port = core.start_on_free_port(
      [](uint16_t p) { return std::vector<std::string>{"-t", "tcp:" + std::to_string(p)}; },
      "App transport: tcp:");
  ASSERT_NE(port, 0) << core.log();
  int fd = app_client::connect_tcp(port);
  ASSERT_GE(fd, 0);
  app_client app(fd, fd, "tcp-app");
  expect_admin_session(app);
}

TEST(app_transports, StdioCarriesOnlyFrames) {
  core_process core;
  core.start({"-t", "stdio"}, true);
  app_client app(core.stdout_fd, core.stdin_fd, "stdio-app");
  core.stdout_fd = core.stdin_fd = -1;  // the client owns them now
  expect_admin_session(app);
  // Everything the core printed went to standard error, i.e. the log.
  EXPECT_TRUE(core.wait_for_log("App transport: stdio"));
}

TEST(app_transports, InProcessHostPair) {
  core_process core;
  core.start_host({"-t", "inproc"});
  host_link host((core.dir() / "control.sock").string());
  int fd = host.take_app_fd();
  ASSERT_GE(fd, 0) << core.log();
  app_client app(fd, fd, "embedded");
  login_result r = app.login({}, false);
  EXPECT_EQ(r.status, "approved");
  EXPECT_TRUE(core.wait_for_log("approved: in-process host"));
}

TEST(app_transports, NonReadingAppIsDroppedAfterThirtySecondsOfClock) {
  core_process core;
  core.start_host({"-t", "inproc"});
  host_link host((core.dir() / "control.sock").string());
  int fd = host.take_app_fd();
  ASSERT_GE(fd, 0) << core.log();
  app_client app(fd, fd, "sleepy");
  ASSERT_EQ(app.login({}, true).status, "approved");
  // Ask for far more output than the socket buffers hold, and read none.
  for (int i = 0; i < 200; ++i) app.send_request("methods");
  usleep(300 * 1000);
  EXPECT_TRUE(host.advance(20));
  usleep(1500 * 1000);
  EXPECT_EQ(core.log().find("stopped reading"), std::string::npos) << core.log();
  EXPECT_TRUE(host.advance(20));
  EXPECT_TRUE(core.wait_for_log("stopped reading")) << core.log();
  EXPECT_TRUE(app.closed_by_core());
}

// The legacy server queues like every transport: an app that stops reading
// does not hold the core's thread, and the next app is served while the
// stalled one still waits for its replies.
TEST(app_transports, LegacyServerServesThroughTheQueue) {
  core_process core;
  // The legacy listener is up before the core reports on ICE; connecting
  // only then never meets a closed port (nor, by chance, connects to itself).
  uint16_t port = core.start_on_free_port(
      [](uint16_t p) { return std::vector<std::string>{"-Q", "-a", std::to_string(p)}; },
      "ICE off (-n)");
  ASSERT_NE(port, 0) << core.log();
  int fd = app_client::connect_tcp(port);
  ASSERT_GE(fd, 0) << core.log();
  app_client sleepy(fd, fd, "sleepy");
  expect_admin_session(sleepy);
  const int32_t first = sleepy.send_request("methods");
  for (int i = 1; i < 2000; ++i) sleepy.send_request("methods");  // ~11 MB of replies

  int second = app_client::connect_tcp(port);
  ASSERT_GE(second, 0) << core.log();
  app_client lively(second, second, "lively");
  // The core answers every queued request of the sleepy app before it reads
  // this hello: half a second with sanitizers, several on a loaded machine. The
  // wait stays under the 30 s after which a stalled app is dropped, and the
  // log must show no drop, so the lively app is not served by freeing a slot.
  EXPECT_EQ(lively.login({}, false, 25000).status, "approved") << core.log();
  EXPECT_EQ(diag(lively.call("version")), R"({"data": "v0.2.1", "ack": 1})");
  EXPECT_EQ(core.log().find("dropping it"), std::string::npos) << core.log();
  // The sleepy app's replies were kept for it.
  EXPECT_TRUE(sleepy.await("ack", first, 25000)) << core.log();
}

TEST(app_transports, BadTcpPortEndsTheCoreAtStart) {
  for (const char* spec : {"tcp:0", "tcp:http"}) {
    SCOPED_TRACE(spec);
    core_process core;
    core.start({"-t", spec});
    // Generous: a loaded machine starts a sanitized core slowly.
    for (int i = 0; i < 2000 && core.running(); ++i) usleep(10 * 1000);
    ASSERT_FALSE(core.running());
    EXPECT_TRUE(WIFEXITED(core.exit_status()) && WEXITSTATUS(core.exit_status()) == 1);
    std::string expected = std::string("TCP transport: invalid port '") + (spec + 4) + "'";
    EXPECT_NE(core.log().find(expected), std::string::npos) << core.log();
    EXPECT_NE(core.log().find("Error: Failed to setup transport 0"), std::string::npos);
    EXPECT_NE(core.log().find("Failed to setup app transports"), std::string::npos);
  }
}

class framing : public unix_core {};

TEST_F(framing, TwentyFirstConnectionIsClosedAtOnce) {
  std::vector<std::unique_ptr<app_client>> apps;
  for (int i = 0; i < 20; ++i) apps.push_back(connect("app"));
  // Every slot taken: the core answers a hello on the last one.
  apps.back()->login();
  auto extra = connect("extra");
  EXPECT_TRUE(extra->closed_by_core());
  EXPECT_TRUE(core.wait_for_log("No vacant app connection found!"));
}

TEST_F(framing, MalformedFramesCloseOnlyTheirOwnSlot) {
  auto admin = app("dashboard", true);
  struct bad_case {
    const char* what;
    bytes stream;
    const char* log;
  };
  const bad_case cases[] = {
      {"wrong magic",
       {'X', '.', 0x2A},
       "App server handshake error, version 2, type 10 (got 0x2a)"},
      {"secure variant", {'V', '.', 0x18}, "secure handshake not implemented"},
      {"bad version byte",
       {'V', '.', 0x2A, 0x24, 0, 0, 0, 1, 0xf6},
       "Invalid frame version byte 0x24"},
      {"two items",
       {'V', '.', 0x2A, 0x20, 0, 0, 0, 2, 0xf6, 0xf6},
       "Payload size mismatch, 1 while expecting 2"},
      {"truncated item",
       {'V', '.', 0x2A, 0x20, 0, 0, 0, 1, 0x62},
       "Payload size mismatch, 0 while expecting 1"},
      {"too large",
       {'V', '.', 0x2A, 0x20, 0x00, 0x40, 0x00, 0x01},
       "Frame too large! 4194305 (max: 4194304)"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = connect("bad");
    bad->send_raw(c.stream);
    EXPECT_TRUE(bad->closed_by_core());
    EXPECT_TRUE(core.wait_for_log(c.log)) << core.log();
  }
  EXPECT_EQ(diag(admin->call("version")), R"({"data": "v0.2.1", "ack": 1})");
}

TEST_F(framing, LargestPayloadIsAcceptedInPieces) {
  auto admin = app("dashboard", true);
  // An RPC request whose args hold one byte string, padded so that the
  // payload is exactly 4,194,304 bytes.
  const size_t max = 4194304;
  bytes prefix = cb::cat(cb::head(5, 3), cb::text("op"));
  prefix = cb::cat(prefix, cb::text("version"));
  prefix = cb::cat(prefix, cb::text("id"));
  prefix = cb::cat(prefix, cb::uint(7));
  prefix = cb::cat(prefix, cb::text("args"));
  bytes array_head = cb::head(4, 1);
  size_t fixed = prefix.size() + array_head.size() + 5;  // 5: a 4-byte-length byte-string head
  bytes payload = cb::cat(prefix, cb::cat(array_head, cb::blob(max - fixed, 0xab)));
  ASSERT_EQ(payload.size(), max);
  admin->send_frame(payload);
  EXPECT_EQ(diag(admin->await("ack", 7).value_or(bytes{})), R"({"data": "v0.2.1", "ack": 7})");

  // Byte by byte across reads: preamble, empty frame, hello.
  auto slow = connect("slow");
  bytes hello = cb::map({{"hello", cb::map({{"pubkey", cb::blob(32, 1)},
                                            {"nonce", cb::blob(32, 2)},
                                            {"name", cb::text("slow")}})}});
  bytes stream{'V', '.', 0x2A, 0x20, 0, 0, 0, 0, 0x20, 0, 0, 0, static_cast<uint8_t>(hello.size())};
  stream = cb::cat(stream, hello);
  for (uint8_t b : stream) {
    slow->send_raw({b});
    usleep(200);
  }
  std::optional<bytes> reply = slow->read_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(bytes_at(*reply, "hello.pubkey"), host_id_from_config());
}

}  // namespace
}  // namespace velk_test
