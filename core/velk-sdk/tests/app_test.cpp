/*
 * Tests the app's link to the core against scripted cores, over a socket pair or a listening
 * socket. A handler plays the core's side of each connection, while the test makes requests
 * through the client and reads the event channel to see what the app's reader made of the traffic.
 * The reconnect tests pass a manual clock to the app. Handlers run beside the test, so what they
 * record is shared through locks or atomics.
 */
#include "velk/sdk/app.h"

#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "core_script.h"
#include "socket_core.h"
#include "velk/keyslots/random.h"

namespace velk::sdk {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

Bytes id32(uint8_t b) { return Bytes(32, b); }

// The four ids are filled with b, b + 1, b + 2 and b + 3, so a mixed-up field shows: route(1,
// true) has a luid of 32 ones and a ruid of 32 twos.
cbor::Value route(uint8_t b, bool online) {
  return M({{"luid", B(id32(b))}, {"ruid", B(id32(b + 1))}, {"rhid", B(id32(b + 2))},
            {"rsid", B(id32(b + 3))}, {"protocol", T("sync")}, {"online", cbor::Value::boolean(online)}});
}

// Each call makes a new signing key, so two calls give two different app identities.
ConnectOptions key_options() {
  ConnectOptions o;
  o.credential = generate_signing_key();
  o.protocols = {"sync"};
  return o;
}

// Returns fewer than n kinds if the channel yields nothing for 60 s or has ended, so a missing
// event fails the caller's comparison instead of hanging the test.
std::vector<AppEvent::Kind> drain(EventChannel& ch, std::size_t n) {
  std::vector<AppEvent::Kind> out;
  while (out.size() < n) {
    auto e = ch.recv_for(60s);
    if (!e) break;
    out.push_back(e->kind);
  }
  return out;
}

TEST(AppTest, PushesBecomeEventsAndRepliesReachTheClient) {
  CoreScript script([](int fd, const cbor::Value& req) {
    if (req.find("op") == nullptr) return;
    if (req.find("op")->as_text() == "version") {
      // Pushes interleaved with the reply: the reader sorts them out.
      FakeCore::send(fd, M({{"type", T("peer")}, {"peer", route(1, true)}}));
      FakeCore::send(fd, M({{"type", T("peer")}, {"peer", route(1, true)}}));  // repeated: no event
      FakeCore::send(fd, M({{"type", T("peer")}, {"peer", route(9, false)}}));  // unknown offline: none
      FakeCore::send(fd, M({{"type", T("peer")}, {"peer", M({{"luid", B({1})}})}}));  // malformed
      FakeCore::send(fd, M({{"type", T("frame")}, {"peer", route(1, true)}, {"data", B({7, 7})}}));
      FakeCore::send(fd, M({{"type", T("frame")}, {"peer", route(1, true)}, {"data", T("x")}}));  // dropped
      // Three ids are enough here: this push has no rsid or protocol and is still expected to
      // become an event.
      FakeCore::send(fd, M({{"type", T("writable")}, {"peer", M({{"luid", B({1})}, {"ruid", B({2})}, {"rhid", B({3})}})}}));
      // No event is expected from this one: the test reads the writable event and then finds
      // LinkDown next in the channel.
      FakeCore::send(fd, M({{"type", T("signal")}, {"signal", T("app.pending")}}));
      // The reply goes last on the same stream, so the reader has to get past every push above,
      // the malformed ones included, before the request can succeed.
      FakeCore::send(fd, CoreScript::ack(req, T("0.2.1")));
    }
  });
  auto app = App::connect_fd(script.app_fd(), "probe", key_options());
  ASSERT_TRUE(app.ok()) << app.error().message();
  auto version = (*app)->rpc()->request("version", A({}));
  ASSERT_TRUE(version.ok()) << version.error().message();
  EXPECT_EQ(*version, T("0.2.1"));

  auto& events = (*app)->events();
  auto online = events.recv_for(60s);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->kind, AppEvent::Kind::PeerOnline);
  EXPECT_EQ(online->peer.luid, id32(1));
  EXPECT_TRUE(online->peer.online);
  auto frame = events.recv_for(60s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, AppEvent::Kind::PeerFrame);
  EXPECT_EQ(frame->data, (Bytes{7, 7}));
  auto writable = events.recv_for(60s);
  ASSERT_TRUE(writable);
  EXPECT_EQ(writable->kind, AppEvent::Kind::PeerWritable);
  EXPECT_EQ(writable->peer.rhid, Bytes{3});

  // The core goes away: link down, the online route goes offline, and
  // without a reconnect spec the reader ends, saying the program must restart.
  ::testing::internal::CaptureStderr();
  script.close();
  auto down = events.recv_for(60s);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->kind, AppEvent::Kind::LinkDown);
  auto offline = events.recv_for(60s);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->kind, AppEvent::Kind::PeerOffline);
  EXPECT_FALSE(offline->peer.online);
  EXPECT_FALSE(events.recv_for(5s).has_value());
  EXPECT_TRUE(events.finished());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[velk-sdk] the link to velk-core is lost and cannot be made again; restart the program\n");
}

// The client outlives the App here, so a request still waiting on it has to be failed by the App's
// destruction.
TEST(AppTest, DroppingTheAppReleasesWaitersAndJoinsTheReader) {
  std::atomic<bool> received{false};
  CoreScript script([&](int, const cbor::Value&) { received = true; });  // never answers
  auto app = App::connect_fd(script.app_fd(), "probe", key_options());
  ASSERT_TRUE(app.ok());
  auto client = (*app)->rpc();
  std::thread waiter([&] { EXPECT_EQ(client->request("x", A({})).error().kind(), SdkError::Kind::Disconnected); });
  // Waits up to 60 s for the request to reach the core, so that the App is dropped while the
  // request is in flight and not before it was sent.
  for (int i = 0; i < 60000 && !received; ++i) std::this_thread::sleep_for(1ms);
  app = err(SdkError::disconnected());  // drops the App
  // Would block for good if dropping the App left the request waiting.
  waiter.join();
}

TEST(AppTest, ConnectFdOnABadDescriptorIsAnIoError) {
  auto bad = App::connect_fd(1 << 20, "probe", key_options());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), SdkError::Kind::Io);
}

// Route text is luid>ruid@rhid/rsid/protocol with the ids in hex. It is used as a key for peers,
// so each part has to appear in it.
TEST(PeerAddressTest, DecodingAndRouteText) {
  auto peer = decode_peer(route(0xa0, true));
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(peer_route_text(*peer), hex_encode(id32(0xa0)) + ">" + hex_encode(id32(0xa1)) + "@" +
                                        hex_encode(id32(0xa2)) + "/" + hex_encode(id32(0xa3)) + "/sync");
  struct Case {
    cbor::Value in;
    std::string error;
  };
  // The second row lacks other fields too, yet the duplicate is what gets reported. The third
  // shows that a value of the wrong kind is named before any missing field.
  const std::vector<Case> cases = {
      {M({{"luid", B({1})}, {"ruid", B({1})}, {"rhid", B({1})}, {"rsid", B({1})}}), "missing field `protocol`"},
      {M({{"luid", B({1})}, {"luid", B({1})}}), "duplicate field `luid`"},
      {M({{"luid", T("x")}}), "invalid type: string \"x\", expected bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_peer(c.in).error(), c.error);
  // An empty id is accepted, an unknown field is ignored, and a missing online flag decodes as
  // false.
  auto offline = decode_peer(M({{"luid", B({1})}, {"ruid", B({})}, {"rhid", B({1})}, {"rsid", B({1})},
                                {"protocol", T("p")}, {"extra", I(1)}}));
  ASSERT_TRUE(offline.ok());
  EXPECT_FALSE(offline->online);
}

struct AppTempDir {
  fs::path path;
  AppTempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velk-sdk-app-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~AppTempDir() { fs::remove_all(path); }
};

// Serves requests until the app or the test closes the connection.
void serve(int fd) {
  // Reads requests and answers none of them, which keeps the link up without traffic from the
  // core.
  while (FakeCore::receive(fd)) {
  }
}

TEST(AppReconnectTest, BackOffScheduleThenLinkUpUnderTheSameClient) {
  // Declared first and so destroyed last, after the server and the app that use the socket inside
  // it.
  AppTempDir dir;
  auto clock = std::make_shared<ManualClock>(true);
  std::mutex m;
  std::vector<Clock::duration> attempts;
  FakeCore core;
  SocketCore server(dir.path / "core.sock", [&](int fd, int index) {
    {
      std::lock_guard lock(m);
      attempts.push_back(clock->now().time_since_epoch());
    }
    // Connection 0 is the first login, 1 to 5 are closed before any handshake, and 6 is approved,
    // which makes seven attempts with six gaps between them.
    if (index == 0) {
      ASSERT_TRUE(core.approve(fd));
      // Serve one request and then drop the link.
      auto req = FakeCore::receive(fd);
      if (req) FakeCore::send(fd, CoreScript::ack(*req, I(1)));
      FakeCore::receive(fd);  // until the test's trigger closes us
      return;
    }
    if (index < 6) return;  // refuse the login by closing at once
    ASSERT_TRUE(core.approve(fd));
    auto req = FakeCore::receive(fd);
    if (req) FakeCore::send(fd, CoreScript::ack(*req, I(2)));
    serve(fd);
  });
  auto o = key_options();
  o.clock = clock;
  auto app = App::connect_socket((dir.path / "core.sock").string(), "probe", o);
  ASSERT_TRUE(app.ok()) << app.error().message();
  auto client = (*app)->rpc();
  EXPECT_EQ(*client->request("version", A({})), I(1));
  // Ask the core to drop us: its session ends when this request arrives.
  (void)client->subscribe("bye", A({}));
  // The five refused logins leave no trace in the channel: one LinkDown covers the whole outage.
  auto kinds = drain((*app)->events(), 2);
  EXPECT_EQ(kinds, (std::vector{AppEvent::Kind::LinkDown, AppEvent::Kind::LinkUp}));
  // The answer 2 comes from connection 6, which shows that the client made before the outage now
  // talks over the new link.
  EXPECT_EQ(*client->request("version", A({})), I(2));
  // The handler appends to attempts from the server's side, so reading it takes the same lock.
  std::lock_guard lock(m);
  ASSERT_EQ(attempts.size(), 7u);
  // The first reconnection is immediate, then 1, 2, 4, 5, 5 s apart (the
  // wait checks the stop flag every 100 ms, so it ends on a tick).
  const std::vector<Clock::duration> gaps = {0s, 1s, 2s, 4s, 5s, 5s};
  // The handler and the app share one clock, so the gaps can be compared exactly. Gap 0 runs from
  // the first login to the first reconnection.
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_EQ(attempts[i + 1] - attempts[i], gaps[i]) << "gap " << i;
  }
}

TEST(AppReconnectTest, CoreKeyChangedOnReconnectStopsTheLink) {
  AppTempDir dir;
  // This credential works in a directory, where the first login leaves the core's pinned key; the
  // reconnection is checked against that pin.
  auto vault = std::make_shared<const keyslots::AppSecrets>(dir.path, "probe", keyslots::KeySlotFile{},
                                                            keyslots::random_key(), keyslots::SigningKey::generate(),
                                                            keyslots::UnlockSource::KeyFile);
  auto clock = std::make_shared<ManualClock>(true);
  FakeCore first(1);
  FakeCore second(2);
  SocketCore server(dir.path / "core.sock", [&](int fd, int index) {
    if (index == 0) {
      first.approve(fd);
      FakeCore::receive(fd);
      return;
    }
    second.read_hello(fd);
    second.read_auth(fd);
    // The second core approves the login, so the link can only be stopped by its different host
    // key and not by a refusal.
    FakeCore::send(fd, second.auth_reply("approved"));
    FakeCore::receive(fd);
  });
  ConnectOptions o;
  o.credential = vault;
  o.clock = clock;
  auto statuses = std::make_shared<std::vector<HandshakeStatus::Kind>>();
  o.on_status = std::make_shared<StatusCallback>([statuses](const HandshakeStatus& s) { statuses->push_back(s.kind); });
  auto app = App::connect_socket((dir.path / "core.sock").string(), "probe", o);
  ASSERT_TRUE(app.ok()) << app.error().message();
  EXPECT_EQ(fs::file_size(dir.path / "core-pin.cbor"), 91u);
  ::testing::internal::CaptureStderr();
  (void)(*app)->rpc()->subscribe("bye", A({}));
  auto& events = (*app)->events();
  // One LinkDown and then a finished channel: the reader gives up without a LinkUp and does not
  // try again.
  EXPECT_EQ(drain(events, 1), std::vector{AppEvent::Kind::LinkDown});
  EXPECT_FALSE(events.recv_for(5s).has_value());
  EXPECT_TRUE(events.finished());
  const std::string err_text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err_text.find("[velk-sdk] probe: velk-core's host key changed (pinned " + short_key_hex(first.host_key())),
            std::string::npos)
      << err_text;
  EXPECT_NE(err_text.find("; not reconnecting\n"), std::string::npos);
  // The first, approved login reported no status, so the changed key is the only entry.
  EXPECT_EQ(*statuses, std::vector{HandshakeStatus::Kind::CoreKeyChanged});
}

TEST(AppReconnectTest, PlaceholderSocketLetsTheReaderMakeTheFirstConnection) {
  AppTempDir dir;
  auto clock = std::make_shared<ManualClock>(true);
  FakeCore core;
  SocketCore server(dir.path / "core.sock", [&](int fd, int) {
    core.approve(fd);
    serve(fd);
  });
  SocketPair placeholder;
  // With the other end closed, the reader meets the end of the stream at once and goes straight to
  // reconnecting, hence LinkDown before the first LinkUp.
  placeholder.close_b();
  auto o = key_options();
  o.clock = clock;
  ReconnectSpec spec{o, (dir.path / "core.sock").string(), "probe"};
  auto app = App::start(placeholder.release_a(), spec, app_id_of(o.credential), clock);
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(drain((*app)->events(), 2), (std::vector{AppEvent::Kind::LinkDown, AppEvent::Kind::LinkUp}));
}

// The in-process slot is never made again, but the core also listens on its
// own socket: after any reader error the link lets go of the old stream, so
// the core frees that slot and its app, and logs in on the socket, waiting
// while the core still counts the app as connected.
TEST(AppReconnectTest, InProcessLinkComesBackOnTheCoresSocketAfterAReaderError) {
  struct Row {
    const char* name;
    Bytes written;  // by the core in place of a frame; empty: the core ends the stream
  };
  const Row rows[] = {
      {"frame over the app limit", {0x20, 0x00, 0x40, 0x00, 0x51, 0xA1, 0x61}},
      {"wrong version byte", {0x30, 0x00, 0x00, 0x00, 0x01, 0xF6}},
      {"body that is no CBOR item", {0x20, 0x00, 0x00, 0x00, 0x01, 0xFF}},
      {"end of the stream", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    AppTempDir dir;
    const std::string socket = (dir.path / "core.sock").string();
    auto clock = std::make_shared<ManualClock>(true);
    FakeCore core;
    SocketCore server(socket, [&](int fd, int index) {
      if (index == 0) {
        // The core has not yet seen the in-process stream end.
        core.read_hello(fd);
        core.read_auth(fd);
        // This denial must not end the link: the app has to try again, and connection 1 is then
        // approved.
        FakeCore::send(fd, core.auth_reply("denied", true, "this app is already connected"));
        return;
      }
      ASSERT_TRUE(core.approve(fd));
      while (auto req = FakeCore::receive(fd)) {
        if (req->find("op") == nullptr) continue;
        // The peer push is sent only in answer to a request, so it cannot come between the
        // LinkDown and LinkUp that the test reads first.
        FakeCore::send(fd, M({{"type", T("peer")}, {"peer", route(4, true)}}));
        FakeCore::send(fd, CoreScript::ack(*req, I(2)));
      }
    });
    CoreScript script([&](int fd, const cbor::Value& req) {
      if (req.find("op") == nullptr) return;
      if (req.find("op")->as_text() != "break") {
        FakeCore::send(fd, CoreScript::ack(req, I(1)));
      } else if (r.written.empty()) {
        ::shutdown(fd, SHUT_WR);
      } else {
        ASSERT_EQ(::send(fd, r.written.data(), r.written.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.written.size()));
      }
    });
    auto o = key_options();
    o.clock = clock;
    // The socket path is what makes a reconnection possible; in the first test, which passes none,
    // the reader ends after the loss.
    auto app = App::connect_fd(script.app_fd(), "probe", o, socket);
    ASSERT_TRUE(app.ok()) << app.error().message();
    auto client = (*app)->rpc();
    EXPECT_EQ(*client->request("version", A({})), I(1));
    (void)client->subscribe("break", A({}));
    EXPECT_EQ(drain((*app)->events(), 2), (std::vector{AppEvent::Kind::LinkDown, AppEvent::Kind::LinkUp}));
    // Allows up to 60 s for the app to let go of the old stream, which the script sees as its end.
    for (int i = 0; i < 6000 && !script.ended; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(script.ended) << "the core's side of the old stream never ended";
    auto version = client->request("version", A({}));
    ASSERT_TRUE(version.ok()) << version.error().message();
    EXPECT_EQ(*version, I(2));
    EXPECT_EQ(drain((*app)->events(), 1), std::vector{AppEvent::Kind::PeerOnline});
    // The app goes before the server, because the handler stays in its receive loop for as long as
    // the connection is open.
    app = err(SdkError::disconnected());
    server.stop();
  }
}

}  // namespace
}  // namespace velk::sdk
