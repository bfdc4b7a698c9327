#include "velk/sdk/signing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>

#include "core_script.h"
#include "velk/sdk/executor.h"

namespace velk::sdk {
namespace {

using namespace testing;
using namespace std::chrono_literals;

document::Hash hash_of(uint8_t b) {
  std::array<uint8_t, 32> h{};
  h.fill(b);
  return document::Hash(h);
}

// A core whose answers the test sets per operation.
class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = std::make_unique<CoreScript>([this](int fd, const cbor::Value& req) {
      const std::string op = req.find("op")->as_text();
      {
        std::lock_guard lock(mutex);
        requests.push_back(req);
      }
      if (op == "slow") return;  // never answered
      if (!batches.empty()) {
        // Answered together, the last first, once a batch is in.
        std::lock_guard lock(mutex);
        held.push_back(req);
        if (held.size() < batches.front()) return;
        batches.pop_front();
        for (auto it = held.rbegin(); it != held.rend(); ++it) FakeCore::send(fd, answer(*it));
        held.clear();
        return;
      }
      if (op == "identity.sign") {
        // Two signs must never overlap at the core: the app mutex orders them.
        if (in_flight.fetch_add(1) != 0) overlapped = true;
        std::this_thread::sleep_for(30ms);
        in_flight.fetch_sub(1);
      }
      std::lock_guard lock(mutex);
      FakeCore::send(fd, answer ? answer(req) : CoreScript::ack(req, cbor::Value::null()));
    });
    ConnectOptions o;
    o.credential = generate_signing_key();
    o.clock = clock;
    auto app = App::connect_fd(script->app_fd(), "probe", o);
    ASSERT_TRUE(app.ok());
    link = std::make_shared<KernelLink>(std::move(app).value());
  }
  void TearDown() override {
    link.reset();
    script.reset();
  }
  void set_answer(std::function<cbor::Value(const cbor::Value&)> f) {
    std::lock_guard lock(mutex);
    answer = std::move(f);
  }
  cbor::Value last_request() {
    std::lock_guard lock(mutex);
    return requests.back();
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<CoreScript> script;
  std::shared_ptr<KernelLink> link;
  std::mutex mutex;
  std::vector<cbor::Value> requests;
  std::function<cbor::Value(const cbor::Value&)> answer;
  std::deque<std::size_t> batches;  // sizes of the batches to hold back, if any
  std::vector<cbor::Value> held;
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
};

TEST_F(SigningTest, SignBuildsTheEntryFromTheReply) {
  CoreSigner signer(link);
  const Bytes uid(32, 5), claim{1, 2, 3, 4, 5};
  struct Case {
    cbor::Value reply;
    std::string error;  // empty: success
    std::optional<Bytes> signer_id;
    Bytes sign;
  };
  const std::vector<Case> cases = {
      {M({{"uid", B(uid)}, {"signerId", B({7})}, {"sign", B({1})}}), "", Bytes{7}, Bytes{1}},
      {M({{"sign", B({1})}, {"sign", B({2})}}), "", std::nullopt, Bytes{2}},
      {M({{"sign", T("x")}}), "identity.sign: missing `sign`", std::nullopt, {}},
      {A({}), "identity.sign returned non-map: []", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    set_answer([&](const cbor::Value& req) { return CoreScript::ack(req, c.reply); });
    auto got = signer.sign(uid, hash_of(9), claim);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->algo, "ed25519");
    EXPECT_EQ(got->uid, uid);
    EXPECT_EQ(got->claim, claim);
    EXPECT_EQ(got->signer_id, c.signer_id);
    EXPECT_EQ(got->sign, c.sign);
  }
  EXPECT_EQ(*last_request().find("args"), A({B(uid), B(Bytes(32, 9)), B(claim)}));
  set_answer([](const cbor::Value& req) { return CoreScript::error(req, 403, "Identity not granted"); });
  EXPECT_EQ(signer.sign(uid, hash_of(9), claim).error(), "identity.sign: rpc error 403: Identity not granted");
}

TEST_F(SigningTest, ConcurrentSignsAreSerialisedByTheAppMutex) {
  set_answer([](const cbor::Value& req) { return CoreScript::ack(req, M({{"sign", B({1})}})); });
  CoreSigner signer(link);
  Executor ex(2);
  auto a = block_on(ex.spawn([&] { return signer.sign_async(Bytes(32, 1), hash_of(1), Bytes{1, 2, 3, 4, 5}).get(); }));
  auto f1 = signer.sign_async(Bytes(32, 1), hash_of(1), Bytes(5, 1));
  auto f2 = signer.sign_async(Bytes(32, 2), hash_of(2), Bytes(5, 2));
  EXPECT_TRUE(f1.get().ok());
  EXPECT_TRUE(f2.get().ok());
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->ok());
  EXPECT_FALSE(overlapped.load());
}

TEST_F(SigningTest, VerifyOutcomes) {
  CoreVerifier verifier(link);
  document::Signature entry{Bytes(32, 3), "ed25519", Bytes(64, 1), Bytes(32, 4), std::nullopt};
  document::Signature genesis{Bytes(32, 9), "ed25519", Bytes(64, 1), Bytes(32, 4), std::nullopt};
  struct Case {
    const document::Signature* entry;
    cbor::Value answer;
    VerifyOutcome outcome;
  };
  const auto t = cbor::Value::boolean(true);
  const auto f = cbor::Value::boolean(false);
  const std::vector<Case> cases = {
      {&entry, t, VerifyOutcome::Valid},
      {&entry, f, VerifyOutcome::Invalid},
      {&entry, cbor::Value::null(), VerifyOutcome::Unknown},
      {&entry, I(1), VerifyOutcome::Invalid},
      {&genesis, t, VerifyOutcome::Valid},
      {&genesis, cbor::Value::null(), VerifyOutcome::Invalid},
  };
  for (const auto& c : cases) {
    set_answer([&](const cbor::Value& req) { return CoreScript::ack(req, c.answer); });
    EXPECT_EQ(verifier.verify({}, hash_of(9), *c.entry, Bytes(5, 1), Bytes{0xa0}), c.outcome) << cbor::diagnostic(c.answer);
  }
  EXPECT_EQ(last_request(), M({{"op", T("identity.verifyGenesis")},
                               {"args", A({B({0xa0}), B(Bytes(64, 1)), B(Bytes(5, 1))})},
                               {"id", *last_request().find("id")}}));
  (void)verifier.verify({}, hash_of(8), genesis, Bytes(5, 1), {});
  EXPECT_EQ(*last_request().find("op"), T("identity.verify"));  // uid is not the hash: not a genesis
  EXPECT_EQ(last_request().find("args")->as_array()[3], B(Bytes(32, 4)));
  document::Signature no_signer = entry;
  no_signer.signer_id.reset();
  (void)verifier.verify({}, hash_of(8), no_signer, Bytes(5, 1), {});
  EXPECT_EQ(last_request().find("args")->as_array()[3], cbor::Value::null());

  // The core's refusal of the entry's own fields is its answer on them; a
  // refusal for the core's sake (memory full, a permission) checked nothing,
  // so the entry is tried again. The line names the refusal either way.
  struct Refusal {
    int code;
    const char* message;
    VerifyOutcome outcome;
  };
  for (const Refusal& r : {Refusal{345, "Claim too large or too small.", VerifyOutcome::Invalid},
                           Refusal{400, "Claim too large or too small.", VerifyOutcome::Invalid},
                           Refusal{345, "Invalid signature: expected Buffer(64).", VerifyOutcome::Invalid},
                           Refusal{63, "rpc-server request memory full: velk-core", VerifyOutcome::Unchecked},
                           Refusal{200, "Permission denied.", VerifyOutcome::Unchecked}}) {
    set_answer([&](const cbor::Value& req) { return CoreScript::error(req, r.code, r.message); });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(verifier.verify({}, hash_of(9), genesis, Bytes(1, 1), {}), r.outcome) << r.code << " " << r.message;
    EXPECT_EQ(lines_starting(::testing::internal::GetCapturedStderr(), "[velk-verifier]"),
              fmt::format("[velk-verifier] verify failed: identity.verifyGenesis: rpc error {}: {}\n", r.code, r.message));
  }
}

// Checks of a batch are all at the core before the first answer, at most
// kChecksInFlight at a time; the outcomes keep the order of the requests.
TEST_F(SigningTest, VerifyAllHasTheChecksUnderWayTogether) {
  CoreVerifier verifier(link);
  const std::size_t n = CoreVerifier::kChecksInFlight + 2;
  std::vector<document::Signature> entries;
  std::vector<VerifyOutcome> expected;
  for (std::size_t i = 0; i < n; ++i) {
    const auto answer = static_cast<uint8_t>(i % 3);  // 0 true, 1 false, 2 null
    entries.push_back({Bytes(32, 3), "ed25519", Bytes(64, answer), Bytes(32, 4), std::nullopt});
    expected.push_back(answer == 0 ? VerifyOutcome::Valid : answer == 1 ? VerifyOutcome::Invalid : VerifyOutcome::Unknown);
  }
  std::vector<document::VerifyRequest> checks;
  const Bytes claim(5, 1);
  for (const auto& e : entries) checks.push_back({hash_of(9), &e, claim, {}});
  {
    std::lock_guard lock(mutex);
    batches = {CoreVerifier::kChecksInFlight, 2};
    answer = [](const cbor::Value& req) {
      const uint8_t a = req.find("args")->as_array()[2].as_bytes()[0];
      return CoreScript::ack(req, a == 0 ? cbor::Value::boolean(true)
                                  : a == 1 ? cbor::Value::boolean(false) : cbor::Value::null());
    };
  }
  auto job = std::async(std::launch::async, [&] { return verifier.verify_all(checks); });
  if (job.wait_for(60s) != std::future_status::ready) {
    script->close();  // releases the waiting calls, so the failure is reported, not hung
    FAIL() << "the checks were not all sent before their answers were awaited";
  }
  EXPECT_EQ(job.get(), expected);
  std::lock_guard lock(mutex);
  EXPECT_EQ(requests.size(), n);
  EXPECT_TRUE(held.empty());
}

// A call of many checks the core refuses prints a few lines and a count,
// not a line for each: a peer's reply may hold thousands of junk entries.
TEST_F(SigningTest, FailedChecksOfOneCallPrintAFewLinesAndACount) {
  CoreVerifier verifier(link);
  const document::Signature entry{Bytes(32, 3), "ed25519", Bytes(64, 1), Bytes(32, 4), std::nullopt};
  const Bytes claim(5, 1);
  const std::vector<document::VerifyRequest> checks(40, document::VerifyRequest{hash_of(9), &entry, claim, {}});
  set_answer([](const cbor::Value& req) { return CoreScript::error(req, 345, "Invalid signature."); });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(verifier.verify_all(checks), std::vector<VerifyOutcome>(40, VerifyOutcome::Invalid));
  const std::string all = ::testing::internal::GetCapturedStderr();
  const std::string err = lines_starting(all, "[velk-verifier]");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 6) << all;
  EXPECT_NE(err.find("[velk-verifier] verify failed: identity.verify: rpc error 345: Invalid signature.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[velk-verifier] 35 more checks of this call failed\n"), std::string::npos) << err;
}

TEST_F(SigningTest, AVerificationThatCouldNotRunIsUnchecked) {
  CoreVerifier verifier(link);
  document::Signature entry{Bytes(32, 3), "ed25519", Bytes(64, 1), Bytes(32, 4), std::nullopt};
  // Timeout: the core never answers; the clock passes the deadline.
  set_answer(nullptr);
  script->close();  // nobody answers, and the link is lost: released as Disconnected
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(verifier.verify({}, hash_of(9), entry, Bytes(5, 1), {}), VerifyOutcome::Unchecked);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[velk-verifier] verify failed: identity.verify: "),
            std::string::npos);

  // A holder that failed inside the app mutex poisons it.
  try {
    auto app = link->lock_or_panic("app mutex poisoned");
    throw std::runtime_error("failed while holding the link");
  } catch (const std::runtime_error&) {
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(verifier.verify({}, hash_of(9), entry, Bytes(5, 1), {}), VerifyOutcome::Unchecked);
  // The closed link's own notice may come in between, from the reader thread.
  EXPECT_EQ(lines_starting(::testing::internal::GetCapturedStderr(), "[velk-verifier]"),
            "[velk-verifier] verify failed: app mutex poisoned\n");
  EXPECT_EQ(CoreSigner(link).sign(Bytes(32, 1), hash_of(1), Bytes(5, 1)).error(), "app mutex poisoned");
}

TEST_F(SigningTest, VerifyTimesOutOnTheClockAsUnchecked) {
  CoreVerifier verifier(link);
  document::Signature entry{Bytes(32, 3), "ed25519", Bytes(64, 1), Bytes(32, 4), std::nullopt};
  set_answer([](const cbor::Value&) { return M({}); });  // an answer with no id: ignored
  auto job = std::async(std::launch::async, [&] { return verifier.verify_async(hash_of(9), entry, Bytes(5, 1), {}).get(); });
  // The clock moves only once the request is out: its deadline is taken
  // after sending, so advancing earlier would push it past any fixed count
  // of seconds on a slow machine, and the wait would never end.
  const auto real_deadline = std::chrono::steady_clock::now() + 60s;
  auto sent = [&] {
    std::lock_guard lock(mutex);
    return !requests.empty();
  };
  while (!sent() && std::chrono::steady_clock::now() < real_deadline) std::this_thread::sleep_for(5ms);
  int seconds = 0;
  while (sent() && job.wait_for(20ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < real_deadline) {
    clock->advance(1s);
    ++seconds;
  }
  if (job.wait_for(0s) != std::future_status::ready) {
    script->close();  // releases the waiting call, so the failure is reported, not hung
    FAIL() << (sent() ? "no timeout after " + std::to_string(seconds) + " s of clock"
                      : std::string("the verify request never reached the core"));
  }
  EXPECT_GE(seconds, 15);
  EXPECT_EQ(job.get(), VerifyOutcome::Unchecked);
}

TEST_F(SigningTest, PeerCallDoesNotTakeTheAppMutex) {
  set_answer([](const cbor::Value& req) { return CoreScript::ack(req, T("pong")); });
  auto held = link->lock();  // someone holds the app mutex for a long core call
  ASSERT_TRUE(held.ok());
  PeerRpc peer{"route", Bytes{1}, (**held)->rpc()};
  auto reply = peer.call("document.discover", A({}));
  auto got = reply.get();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, T("pong"));
}

TEST(SignedEnvelopeTest, BuildsFromTheFirstEntries) {
  const std::vector<std::pair<cbor::Value, std::string>> failures = {
      {M({{"uid", T("x")}, {"uid", B({1})}, {"signerId", B({2})}, {"sign", B({3})}}), "sign: missing uid"},
      {M({{"uid", B({1})}, {"sign", B({3})}}), "sign: missing signerId"},
      {M({{"uid", B({1})}, {"signerId", B({2})}}), "sign: missing sign"},
      {A({}), "sign: missing uid"},
  };
  for (const auto& [reply, text] : failures) EXPECT_EQ(signed_from_sign_reply({9}, reply).error(), text);
  auto ok = signed_from_sign_reply({9}, M({{"sign", B({3})}, {"signerId", B({2})}, {"uid", B({1})}}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, M({{"data", B({9})}, {"uid", B({1})}, {"signerId", B({2})}, {"sign", B({3})}}));
  EXPECT_EQ(*encode_cbor(I(1)), Bytes{0x01});
}

}  // namespace
}  // namespace velk::sdk
