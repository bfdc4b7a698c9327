// identity.create against a scripted core on a socket pair: every way the
// core's answer or the store's judgement can fail, with its text.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "cbor_text.h"
#include "rendered_fixture.h"
#include "velk/app_base/app_databases.h"
#include "velk/app_base/service_startup.h"
#include "velk/cbor/codec.h"
#include "velk/dashboard/document_types.h"
#include "velk/dashboard/identity_create_record.h"
#include "velk/dashboard/operations.h"
#include "velk/document/hash.h"
#include "velk/sdk/app.h"
#include "velk/sdk/frame_codec.h"

namespace velk::dashboard::testing {
namespace {

// Answers every request with `answer(op, args)`; "ack" data, or an error
// frame when the answer is a map {code, msg} under the key "err".
void serve_with_args(int fd, std::function<cbor::Value(const std::string&, const cbor::Value&)> answer) {
  // Ends when read_frame fails, which the tests bring about by shutting down this end of the
  // socket pair; only then can the serving thread be joined.
  for (;;) {
    auto frame = sdk::read_frame(fd);
    if (!frame) return;
    const cbor::Value* op = frame.value().find("op");
    const cbor::Value* id = frame.value().find("id");
    // A reply needs the request's id and an op to answer, so a frame lacking either is passed
    // over.
    if (op == nullptr || id == nullptr) continue;
    const cbor::Value* args = frame.value().find("args");
    // Missing args reach the answer function as an empty array, so it need not deal with a null.
    cbor::Value reply = answer(op->as_text(), args != nullptr ? *args : cbor::Value::array());
    // An answer without an err key, be it a map, an array or a boolean, goes out whole as the
    // ack's data.
    if (const cbor::Value* error = reply.find("err")) {
      (void)sdk::write_frame(fd, cbor::Value::map({{t("err"), *id}, {t("data"), *error}}));
    } else {
      (void)sdk::write_frame(fd, cbor::Value::map({{t("ack"), *id}, {t("data"), reply}}));
    }
  }
}

// Capturing `answer` by reference holds because serve_with_args returns before this parameter
// ends.
void serve(int fd, std::function<cbor::Value(const std::string&)> answer) {
  serve_with_args(fd, [&answer](const std::string& op, const cbor::Value&) { return answer(op); });
}

// Takes the page's place as the receiver of the reply: the frame sent fulfils the promise, on
// whichever thread sends it, and a test can wait on the future.
class RecordingSink final : public sdk::FrameSink {
 public:
  Result<void, sdk::SdkError> send(const cbor::Value& frame) override {
    // A promise takes one value, so a second frame would throw std::future_error here; a sink
    // serves one request.
    reply.set_value(frame);
    return {};
  }
  std::promise<cbor::Value> reply;
};

// {code, msg} of the one reply to identity.create ["Alice"].
std::pair<std::int64_t, std::string> create_with(std::function<cbor::Value(const std::string&)> answer) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The app gets fds[0] and the scripted core fds[1]. The thread holds its own copies of the
  // descriptor number and the answer function.
  std::thread core([fd = fds[1], answer] { serve(fd, answer); });
  auto app = sdk::App::start(fds[0], std::nullopt, sdk::Key32Bytes{});
  EXPECT_TRUE(app.ok());
  auto link = std::make_shared<sdk::KernelLink>(std::move(app).value());

  // mkdtemp writes the folder's real name over the X's, so the template must be a writable string;
  // each call gets a fresh, empty folder.
  std::string tmpl = "/tmp/velk-create-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  auto services = app_base::open_ds(dir, nullptr, link, std::nullopt, app_base::app_runtime()).value();
  services->kernel = link;
  register_dashboard_types(*services->store);
  auto ctx = std::make_shared<const DashboardContext>(
      DashboardContext{services, open_test_rendered(), app_base::SignalBus{}, &app_base::app_runtime(), {}});
  keep_for_process(ctx);

  auto server = sdk::RpcServer::create();
  register_identity_create(*server, ctx);
  auto sink = std::make_shared<RecordingSink>();
  auto reply = sink->reply.get_future();
  server->handle_frame(cbor::Value::map({{t("op"), t("identity.create")},
                                         {t("args"), cbor::Value::array({t("Alice")})},
                                         {t("id"), cbor::Value::integer(1)}}),
                       sink, nullptr, server->open_session());
  // The socket is shut down only after the reply, since identity.create needs the core's answer to
  // get that far.
  cbor::Value frame = reply.get();
  ::shutdown(fds[1], SHUT_RDWR);
  core.join();
  {
    // The services and the context hold the link too, so letting go of the local pointer would not
    // end the app; what the link holds is reset instead.
    auto guard = link->lock();
    guard.value()->reset();  // stops the app's reader
  }
  // Success takes the same form as an error, so a test expecting a refusal fails with {0, "ok"} in
  // its message.
  if (frame.find("ack") != nullptr) return {0, "ok"};
  const cbor::Value& data = *frame.find("data");
  return {static_cast<std::int64_t>(data.find("code")->as_integer()), data.find("msg")->as_text()};
}

// The content is fixed, time included, so each call gives the same bytes and thus the same uid.
// The test of a create that died relies on this to know the uid beforehand.
cbor::ByteString genesis() {
  cbor::Value doc = cbor::Value::map({{t("name"), t("Alice")},
                                      {t("time"), cbor::Value::integer(1)},
                                      {t("_type"), t("identity")},
                                      {t("signers"), cbor::Value::array()}});
  return cbor::encode(doc).value();
}

// The uid is the SHA-256 digest of the very bytes under "data", so the two agree. Without a list
// the "signed" key is absent, not empty.
cbor::Value created(std::optional<cbor::Value> signed_list) {
  const cbor::ByteString data = genesis();
  const document::Hash uid = document::sha256_digest(data);
  cbor::Map m{{t("uid"), cbor::Value::bytes(cbor::ByteString(uid.span().begin(), uid.span().end()))},
              {t("data"), cbor::Value::bytes(data)}};
  if (signed_list) m.emplace_back(t("signed"), *signed_list);
  return cbor::Value::map(std::move(m));
}

TEST(IdentityCreateTest, AStoreRefusalIsAnErrorWithItsReasonNeverTheSuccessAnswer) {
  // No signature, and one the core does not accept: both refused.
  auto unsigned_genesis = create_with([](const std::string&) { return created(std::nullopt); });
  EXPECT_EQ(unsigned_genesis, (std::pair<std::int64_t, std::string>{500, "identity.create inject: invalid signature"}));

  // 64 bytes is the length of an Ed25519 signature, so the entry has the right form and only its
  // content is wrong.
  cbor::Value forged = cbor::Value::array({cbor::Value::map({{t("uid"), cbor::Value::bytes({1})},
                                                             {t("algo"), t("ed25519")},
                                                             {t("sign"), cbor::Value::bytes(cbor::ByteString(64, 0))}})});
  auto refused = create_with([&](const std::string& op) {
    // Whatever else this core is asked gets false, so no check put to it can succeed.
    return op == "identity.create" ? created(forged) : cbor::Value::boolean(false);
  });
  EXPECT_EQ(refused.first, 500);
  // rfind from position 0 matches only at the start: the prefix is fixed, the reason after it is
  // left open.
  EXPECT_EQ(refused.second.rfind("identity.create inject: ", 0), 0u) << refused.second;
}

TEST(IdentityCreateTest, MalformedCoreAnswersAndCoreErrors) {
  struct Case {
    cbor::Value answer;
    std::string msg;
  };
  // In order: a uid that is text and counts as missing, an answer that is no map, a uid without
  // data, and an error, which serve_with_args sends as an err frame because of its key.
  const std::vector<Case> cases = {
      {cbor::Value::map({{t("uid"), t("x")}}), "identity.create: response missing uid"},
      {cbor::Value::array(), "identity.create: response missing uid"},
      {cbor::Value::map({{t("uid"), cbor::Value::bytes({1})}}), "identity.create: response missing data"},
      {cbor::Value::map({{t("err"), cbor::Value::map({{t("code"), cbor::Value::integer(400)},
                                                      {t("msg"), t("Argument 1 (name) too long")}})}}),
       "identity.create: rpc error 400: Argument 1 (name) too long"},
  };
  for (const auto& c : cases) {
    auto outcome = create_with([&](const std::string&) { return c.answer; });
    // The core's own code, such as 400, appears only in the text; the reply's code is 500 in each
    // case.
    EXPECT_EQ(outcome, (std::pair<std::int64_t, std::string>{500, c.msg}));
  }
}

// A core that keeps the identities it made: identity.list gives them,
// identity.create adds the one `created` describes, identity.remove drops one.
struct KeepingCore {
  // The serving thread changes both lists while the test thread reads them at the end, so each
  // takes this lock.
  std::mutex mutex;
  std::vector<std::pair<Bytes, std::string>> identities;  // (uid, stored name)
  std::vector<Bytes> removed;

  cbor::Value answer(const std::string& op, const cbor::Value& args) {
    std::lock_guard lock(mutex);
    if (op == "identity.list") {
      cbor::Array list;
      for (const auto& [uid, name] : identities) {
        list.push_back(cbor::Value::map(
            {{t("name"), t(name.c_str())}, {t("uid"), cbor::Value::bytes(uid)}, {t("privkey"), cbor::Value::boolean(true)}}));
      }
      return cbor::Value::array(std::move(list));
    }
    if (op == "identity.create") {
      cbor::Value made = created(std::nullopt);
      // Recorded before the answer is sent, so the core already holds the identity when the
      // backend learns of it.
      identities.emplace_back(made.find("uid")->as_bytes(), "Alice");
      return made;
    }
    // A remove whose first argument is not bytes falls through to the 404 below, as an unknown op
    // does, and is not recorded.
    if (op == "identity.remove" && args.is_array() && !args.as_array().empty() && args.as_array().front().is_bytes()) {
      const Bytes uid = args.as_array().front().as_bytes();
      // Noted even when no identity matches, so the list shows each removal asked for, not just
      // those that had an effect.
      removed.push_back(uid);
      std::erase_if(identities, [&](const auto& i) { return i.first == uid; });
      return cbor::Value::boolean(true);
    }
    return cbor::Value::map({{t("err"), cbor::Value::map({{t("code"), cbor::Value::integer(404)}, {t("msg"), t(op.c_str())}})}});
  }
};

// Thrown from the identity_made_in_core hook to break the create off at that point, in place of a
// real process death.
struct DiedInCreate {};

// A process that died inside identity.create once the core had made the
// identity: the next start removes it from the core unless ds.db holds its
// document, and leaves alone an own identity the core held before (one
// joined on another device, whose document has not come yet).
TEST(IdentityCreateTest, TheNextStartSettlesACreateThatDiedBetweenTheCoreAndTheStore) {
  // The same uid and data that the core will answer with later, as created() gives equal results
  // each time.
  const cbor::Value made = created(std::nullopt);
  const Bytes uid = made.find("uid")->as_bytes();
  const Bytes joined(32, 0x4a);
  for (const bool stored_before_death : {false, true}) {
    SCOPED_TRACE(stored_before_death ? "died after ds.db took the genesis" : "died before ds.db took it");
    KeepingCore core;
    // Named "Alice" like the identity about to be made, so settling by name alone could not tell
    // the two apart. No lock is needed, as the serving thread does not exist yet.
    core.identities.emplace_back(joined, "Alice");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread serving([&core, fd = fds[1]] {
      serve_with_args(fd, [&core](const std::string& op, const cbor::Value& args) { return core.answer(op, args); });
    });
    auto app = sdk::App::start(fds[0], std::nullopt, sdk::Key32Bytes{});
    ASSERT_TRUE(app.ok());
    auto link = std::make_shared<sdk::KernelLink>(std::move(app).value());
    std::string tmpl = "/tmp/velk-create-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    auto services = app_base::open_ds(dir, nullptr, link, std::nullopt, app_base::app_runtime()).value();
    services->kernel = link;
    register_dashboard_types(*services->store);
    std::promise<void> died;
    DashboardContext context{services, open_test_rendered(), app_base::SignalBus{}, &app_base::app_runtime(), {}};
    context.identity_made_in_core = [&] {
      // In the second round the genesis goes straight into the log of ds.db, as if the store had
      // taken it just before the death.
      if (stored_before_death) {
        const Bytes data = made.find("data")->as_bytes();
        const document::Hash hash = document::sha256_digest(data);
        EXPECT_TRUE(services->store->persistence->append_log(
            document::LogEntry{hash, std::nullopt, hash, std::string("identity"), 1, 1, data, std::nullopt}));
      }
      // Must come before the throw, or the test would wait out its ten seconds for a signal that
      // never comes.
      died.set_value();
      throw DiedInCreate{};
    };
    auto ctx = std::make_shared<const DashboardContext>(std::move(context));
    keep_for_process(ctx);
    auto server = sdk::RpcServer::create();
    register_identity_create(*server, ctx);
    server->handle_frame(cbor::Value::map({{t("op"), t("identity.create")},
                                           {t("args"), cbor::Value::array({t("Alice")})},
                                           {t("id"), cbor::Value::integer(1)}}),
                         std::make_shared<RecordingSink>(), nullptr, server->open_session());
    ASSERT_EQ(died.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The record of the unfinished create outlives the death, so the next start can find it.
    EXPECT_TRUE(std::filesystem::exists(pending_create_path(dir)));

    // The next start: ds.db opened again over the same folder.
    auto restarted = app_base::open_ds(dir, nullptr, link, std::nullopt, app_base::app_runtime()).value();
    // The restarted services use the same link, so they meet the core with the identities it held
    // at the death.
    restarted->kernel = link;
    settle_pending_create(DashboardContext{restarted, open_test_rendered(), app_base::SignalBus{},
                                           &app_base::app_runtime(), {}});
    {
      std::lock_guard lock(core.mutex);
      std::vector<Bytes> held;
      for (const auto& [held_uid, name] : core.identities) held.push_back(held_uid);
      if (stored_before_death) {
        // With the document in ds.db the create counts as done: no removal is asked for, and both
        // identities stay in the order they were added.
        EXPECT_TRUE(core.removed.empty());
        EXPECT_EQ(held, (std::vector<Bytes>{joined, uid}));
      } else {
        // Exactly one removal, of the new uid; the joined identity has no document in ds.db
        // either, yet is left alone.
        EXPECT_EQ(core.removed, std::vector<Bytes>{uid});
        EXPECT_EQ(held, std::vector<Bytes>{joined});
      }
    }
    // Gone in both rounds, whether the identity was kept or removed, so a later start does not
    // settle it again.
    EXPECT_FALSE(std::filesystem::exists(pending_create_path(dir)));

    ::shutdown(fds[1], SHUT_RDWR);
    // The thread uses `core` by reference, so it has to end before this round's `core` is
    // destroyed.
    serving.join();
    auto guard = link->lock();
    guard.value()->reset();
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
