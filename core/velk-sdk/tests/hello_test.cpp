/*
 * Tests the app's side of the login, authenticate_with_core, against a FakeCore on the other end
 * of a socket pair. The fixture runs the scripted core on a second thread, collects the status
 * callbacks and gives each test its own directory for the pin file. The tests cover approval,
 * waiting, refusal and malformed answers, then the deadline on a manual clock, and last the pin
 * that ties a vault to the first core it met. With a bare signing key as the credential there is
 * no vault, so the tests of the exchange alone leave no pin behind.
 */
#include "velk/sdk/hello.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fake_core.h"
#include "test_support.h"
#include "velk/cbor/codec.h"
#include "velk/keyslots/random.h"
#include "velk/keyslots/sealed.h"

namespace velk::sdk {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Owns a fresh directory and deletes it with its contents when it goes out of scope.
struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/velk-sdk-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Each call makes new random keys, so a test that connects twice must pass the same vault both
// times to be able to read the pin it stored.
keyslots::SharedAppSecrets make_vault(const fs::path& dir, const std::string& name) {
  return std::make_shared<const keyslots::AppSecrets>(dir, name, keyslots::KeySlotFile{}, keyslots::random_key(),
                                                      keyslots::SigningKey::generate(),
                                                      keyslots::UnlockSource::KeyFile);
}

// Shared setup for the login tests. `statuses` is filled by callbacks that may run on another
// thread, since one test runs the login through std::async, so it is guarded by `mutex`.
class HelloTest : public ::testing::Test {
 protected:
  ConnectOptions options(ConnectCredential credential) {
    ConnectOptions o;
    o.credential = std::move(credential);
    o.protocols = {"sync", "chat"};
    o.admin = true;
    // The callback captures the fixture, so options made here must not be used after the test has
    // ended.
    o.on_status = std::make_shared<StatusCallback>([this](const HandshakeStatus& s) {
      std::lock_guard lock(mutex);
      statuses.push_back(s);
    });
    return o;
  }
  // Runs the app's side on `pair.a` while `core_side` plays the core on `pair.b`.
  template <typename F>
  Result<void, SdkError> exchange(const ConnectOptions& o, F core_side) {
    SocketPair pair;
    std::thread core([&] { core_side(pair.b); });
    auto result = authenticate_with_core(pair.a, "probe", o);
    ::shutdown(pair.a, SHUT_RDWR);
    // The shutdown before this ends the stream for a core still waiting in receive, so the join
    // returns even when the app gave up early. It also makes variables set by `core_side` readable
    // once exchange returns.
    core.join();
    return result;
  }
  std::vector<HandshakeStatus::Kind> kinds() {
    std::lock_guard lock(mutex);
    std::vector<HandshakeStatus::Kind> out;
    for (const auto& s : statuses) out.push_back(s.kind);
    return out;
  }

  std::mutex mutex;
  std::vector<HandshakeStatus> statuses;
  TempDir dir;
};

TEST_F(HelloTest, ApprovedAtOnceSendsProtocolsAndAnswersReadyWithoutCallback) {
  FakeCore core;
  bool ok = false;
  auto result = exchange(options(generate_signing_key()), [&](int fd) { ok = core.approve(fd); });
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(ok);
  EXPECT_EQ(core.app_name, "probe");
  EXPECT_EQ(core.protocols, (std::vector<std::string>{"sync", "chat"}));
  EXPECT_TRUE(core.admin);
  // Approval without a wait before it calls no status callback; the next test shows that after a
  // pending reply both steps are reported.
  EXPECT_TRUE(kinds().empty());
  EXPECT_FALSE(fs::exists(dir.path / "core-pin.cbor"));
}

TEST_F(HelloTest, PendingThenApprovedReportsBothAndIgnoresOtherFrames) {
  FakeCore core;
  bool ready = false;
  auto result = exchange(options(generate_signing_key()), [&](int fd) {
    core.read_hello(fd);
    core.read_auth(fd);
    core.send(fd, core.auth_reply("pending"));
    // A signal other than ready, sent while the app waits, must be skipped and not end the login.
    core.send(fd, M({{"type", T("signal")}, {"signal", T("app.pending")}}));
    core.send(fd, core.auth_reply("approved", false));  // no sig: not checked again
    core.send(fd, FakeCore::ready_signal());
    auto r = FakeCore::receive(fd);
    ready = r && *r == M({{"ready", cbor::Value::boolean(true)}});
  });
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(ready);
  EXPECT_EQ(kinds(), (std::vector{HandshakeStatus::Kind::Pending, HandshakeStatus::Kind::Approved}));
}

TEST_F(HelloTest, FailuresOfTheExchange) {
  struct Case {
    const char* name;
    std::function<void(FakeCore&, int)> core;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"signal before hello",
       [](FakeCore& c, int fd) { c.read_hello(fd, FakeCore::ready_signal()); },
       "handshake with velk-core failed: expected the core's hello"},
      {"31-byte pubkey before a good one",
       [](FakeCore& c, int fd) {
         cbor::Map h;
         h.emplace_back(T("pubkey"), B(std::vector<uint8_t>(31, 1)));
         // The map keeps both entries and the first one decides: the good key behind the short one
         // does not rescue the hello.
         h.emplace_back(T("pubkey"), B(std::vector<uint8_t>(c.host_key().begin(), c.host_key().end())));
         h.emplace_back(T("nonce"), B(std::vector<uint8_t>(32, 2)));
         c.read_hello(fd, M({{"hello", cbor::Value::map(h)}}));
       },
       "handshake with velk-core failed: `pubkey` missing or not 32 bytes"},
      {"auth without sig",
       [](FakeCore& c, int fd) {
         c.read_hello(fd);
         // The first reply needs a signature. The test above leaves it out only after a signed
         // pending reply has proved the core.
         c.read_auth(fd);
         c.send(fd, c.auth_reply("approved", false));
       },
       "handshake with velk-core failed: `sig` missing or not 64 bytes"},
      {"signature over the wrong transcript",
       [](FakeCore& c, int fd) {
         c.read_hello(fd);
         c.read_auth(fd);
         c.send(fd, c.auth_reply("approved", true, std::nullopt, false));
       },
       "handshake with velk-core failed: the core's signature does not verify"},
      {"denied without reason",
       [](FakeCore& c, int fd) {
         c.read_hello(fd);
         c.read_auth(fd);
         // The signature is good, so the refusal itself is reported. With no reason in the frame,
         // the text falls back to the word denied.
         c.send(fd, c.auth_reply("denied"));
       },
       "velk-core refused this app: denied"},
      {"unknown status",
       [](FakeCore& c, int fd) {
         c.read_hello(fd);
         c.read_auth(fd);
         // Signed properly, so the unknown word is the only thing left to fail on.
         c.send(fd, c.auth_reply("maybe"));
       },
       "handshake with velk-core failed: unknown status `maybe`"},
      {"ready before status",
       [](FakeCore& c, int fd) {
         c.read_hello(fd);
         c.read_auth(fd);
         c.send(fd, FakeCore::ready_signal());
       },
       "handshake with velk-core failed: ready before the core authenticated"},
      {"core closes before its hello",
       [](FakeCore&, int fd) {
         // Takes the preamble and the app's hello before closing, so the app's writes succeed and
         // the failure comes from its read of the answer.
         uint8_t preamble[3];
         ::recv(fd, preamble, 3, MSG_WAITALL);
         FakeCore::receive(fd);
         ::shutdown(fd, SHUT_RDWR);
       },
       "io: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    FakeCore core;
    auto result = exchange(options(generate_signing_key()), [&](int fd) { c.core(core, fd); });
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

TEST_F(HelloTest, UnresolvedCredentialSendsNothing) {
  SocketPair pair;
  auto result = authenticate_with_core(pair.a, "probe", options(keyslots::NoCredential{}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "app credential: no credential (connect options not resolved)");
  ::shutdown(pair.a, SHUT_WR);
  // With the write side shut, recv returns 0 at once only if nothing was sent before, not even the
  // preamble.
  char c;
  EXPECT_EQ(::recv(pair.b, &c, 1, 0), 0);
}

TEST_F(HelloTest, SilentCoreTimesOutOnTheClockButPendingWaitsForTheDecision) {
  auto clock = std::make_shared<ManualClock>();
  auto o = options(generate_signing_key());
  o.clock = clock;
  FakeCore core;
  SocketPair pair;
  std::thread silent([&] { core.read_hello(pair.b); });  // answers the hello, then nothing
  auto f = std::async(std::launch::async, [&] { return authenticate_with_core(pair.a, "probe", o); });
  // Once this returns the app has sent its hello, so the exchange is under way before the clock
  // moves. 14s leaves it waiting, and one more second reaches the limit of 15s.
  silent.join();
  clock->advance(14s);
  // Waits 50 ms of real time: the manual clock stands still meanwhile, so the login must not have
  // finished.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  clock->advance(1s);
  auto result = f.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "request timed out after 15s");

  // Pending: the decision may take longer than the deadline.
  SocketPair second;
  FakeCore core2;
  std::thread pending([&] {
    core2.read_hello(second.b);
    core2.read_auth(second.b);
    core2.send(second.b, core2.auth_reply("pending"));
  });
  auto g = std::async(std::launch::async, [&] { return authenticate_with_core(second.a, "probe", o); });
  pending.join();
  // The join above shows only that the pending reply was sent. Waiting for the callback makes sure
  // the app has read it; otherwise the advance of 60s could hit the ordinary deadline. The login
  // that timed out reported no status, so the list is still empty here.
  for (int i = 0; i < 60000 && kinds().empty(); ++i) std::this_thread::sleep_for(1ms);
  clock->advance(60s);
  EXPECT_EQ(g.wait_for(50ms), std::future_status::timeout);
  core2.send(second.b, core2.auth_reply("approved", false));
  core2.send(second.b, FakeCore::ready_signal());
  EXPECT_TRUE(g.get().ok());
}

TEST_F(HelloTest, FirstContactPinsTheCoreEvenWhenDenied) {
  auto vault = make_vault(dir.path, "probe");
  FakeCore core;
  auto denied = exchange(options(vault), [&](int fd) {
    core.read_hello(fd);
    core.read_auth(fd);
    // The refusal is signed, so the app knows which core it spoke to and can pin its key although
    // it was turned away.
    core.send(fd, core.auth_reply("denied", true, "denied by the user"));
  });
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), SdkError::denied("denied by the user"));
  ASSERT_EQ(kinds(), std::vector{HandshakeStatus::Kind::Denied});
  EXPECT_EQ(statuses[0].reason, "denied by the user");
  ASSERT_TRUE(fs::exists(dir.path / "core-pin.cbor"));
  // A fixed size, so a change to the layout of the stored pin shows up here.
  EXPECT_EQ(fs::file_size(dir.path / "core-pin.cbor"), 91u);
  auto pin = CorePin::load(*vault);
  ASSERT_TRUE(pin.ok());
  ASSERT_TRUE(pin->has_value());
  EXPECT_EQ(**pin, core.host_key());

  // The same vault and the same core again: the stored key matches, and the earlier refusal does
  // not stand in the way.
  auto again = exchange(options(vault), [&](int fd) { core.approve(fd); });
  EXPECT_TRUE(again.ok()) << again.error().message();
}

TEST_F(HelloTest, AnotherCoreKeyIsRefusedAndThePinKept) {
  auto vault = make_vault(dir.path, "probe");
  FakeCore first(1);
  ASSERT_TRUE(exchange(options(vault), [&](int fd) { first.approve(fd); }).ok());
  const auto before = fs::file_size(dir.path / "core-pin.cbor");
  std::ifstream in(dir.path / "core-pin.cbor", std::ios::binary);
  // Keeps the content as well as the size: a pin written anew for another key could have the same
  // length.
  const std::string pin_bytes((std::istreambuf_iterator<char>(in)), {});

  // Another seed byte gives another host key. This core signs correctly and approves, so only the
  // pin can make the app refuse it.
  FakeCore other(2);
  auto result = exchange(options(vault), [&](int fd) {
    other.read_hello(fd);
    other.read_auth(fd);
    other.send(fd, other.auth_reply("approved"));
  });
  ASSERT_FALSE(result.ok());
  ASSERT_EQ(result.error().kind(), SdkError::Kind::CoreKeyChanged);
  // text() holds the pinned key and now() the one just presented, each shortened to the 8 hex
  // digits of its first four bytes.
  EXPECT_EQ(result.error().text(), short_key_hex(first.host_key()));
  EXPECT_EQ(result.error().now(), short_key_hex(other.host_key()));
  EXPECT_EQ(result.error().text().size(), 8u);
  // One entry only, since the first login was approved at once and reported nothing.
  EXPECT_EQ(kinds(), std::vector{HandshakeStatus::Kind::CoreKeyChanged});
  std::ifstream after(dir.path / "core-pin.cbor", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), pin_bytes);
  EXPECT_EQ(fs::file_size(dir.path / "core-pin.cbor"), before);
}

void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  // Truncates, so a shorter case leaves no tail of the longer one before it.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Makes a sealed blob by hand, with a key of 32 bytes of 7. The name is bound to the blob as
// associated data: it is not part of the sealed content, but opening fails unless the same name is
// given.
std::vector<uint8_t> sealed_key(const keyslots::AppSecrets& v, const std::string& aad_name) {
  std::array<std::byte, 32> key{};
  key.fill(std::byte{7});
  auto blob = keyslots::seal(v.master().span(), CorePin::kLabel,
                             std::as_bytes(std::span(aad_name.data(), aad_name.size())), key);
  const auto* p = reinterpret_cast<const uint8_t*>(blob.data());
  // Copies into a new vector, because `blob` ends with this function.
  return {p, p + blob.size()};
}

TEST_F(HelloTest, PinFileReading) {
  auto vault = make_vault(dir.path, "probe");
  const auto path = dir.path / "core-pin.cbor";
  const auto good = sealed_key(*vault, "probe");
  struct Case {
    const char* name;
    cbor::Value file;
    std::string error;  // empty: loads
  };
  // The first case shows how lenient reading is: key order, unknown keys and the value of the
  // version do not matter, but a missing version is an error. The blob sealed for another app name
  // sits in a well-formed file, so it fails only when it is opened.
  const std::vector<Case> cases = {
      {"version 7, keys reversed, extra key", M({{"sealed", B(good)}, {"x", A({})}, {"version", I(7)}}), ""},
      {"no version", M({{"sealed", B(good)}}), "app credential file is not valid: missing field `version`"},
      {"duplicate sealed", M({{"version", I(1)}, {"sealed", B(good)}, {"sealed", B(good)}}),
       "app credential file is not valid: duplicate field `sealed`"},
      {"other app name", M({{"version", I(1)}, {"sealed", B(sealed_key(*vault, "other"))}}),
       "wrong secret (or tampered slot)"},
      {"short blob", M({{"version", I(1)}, {"sealed", B({1, 2, 3})}}),
       "key-slot file is not valid: sealed blob too short"},
  };
  for (const auto& c : cases) {
    write_file(path, cbor::encode(c.file).value());
    auto pin = CorePin::load(*vault);
    if (c.error.empty()) {
      ASSERT_TRUE(pin.ok()) << c.name << ": " << pin.error().message();
      ASSERT_TRUE(pin->has_value());
      // The first byte of the key made by sealed_key, which shows that the blob was really opened.
      EXPECT_EQ((**pin)[0], 7);
    } else {
      ASSERT_FALSE(pin.ok()) << c.name;
      EXPECT_EQ(pin.error().message(), c.error) << c.name;
      // The loader's own message has no prefix; the conversion for the user adds it and leaves the
      // rest as it was.
      EXPECT_EQ(credential_error_text(pin.error()).message(), "app credential: " + c.error);
    }
  }
}

TEST(HelloHelpersTest, SmallFunctions) {
  // The first `type` does not match but a later one does, and that is enough. fixed_bytes_field
  // below is stricter: the text under the first `nonce` makes it fail although 32 good bytes
  // follow.
  EXPECT_TRUE(is_ready_signal(M({{"type", T("x")}, {"signal", T("ready")}, {"type", T("signal")}})));
  EXPECT_FALSE(is_ready_signal(M({{"type", T("signal")}})));
  // A value that is not a map gives false, not an error.
  EXPECT_FALSE(is_ready_signal(T("ready")));
  std::array<uint8_t, 32> key{};
  key[0] = 0xab;
  key[3] = 0x01;
  // Only the first four bytes count, ab 00 00 01, and zero bytes keep both their digits.
  EXPECT_EQ(short_key_hex(key), "ab000001");
  auto field = fixed_bytes_field(M({{"nonce", T("x")}, {"nonce", B(std::vector<uint8_t>(32))}}), "nonce", 32);
  ASSERT_FALSE(field.ok());
  EXPECT_EQ(field.error().message(), "handshake with velk-core failed: `nonce` missing or not 32 bytes");
}

}  // namespace
}  // namespace velk::sdk
