// The app link against a real velk-core child process on a Unix socket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "velk/sdk/app.h"
#include "velk/sdk/signing.h"

#if defined(VELK_CORE_BIN) && defined(VELK_APP_PROBE_BIN)

namespace velk::sdk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// T and B wrap a string and a byte buffer as CBOR text and byte-string values, so request arrays
// read compactly below.
cbor::Value T(std::string s) { return cbor::Value::text(std::move(s)); }
cbor::Value B(Bytes b) { return cbor::Value::bytes(std::move(b)); }

// True once something listens on the Unix socket: the file exists from the
// core's bind(), a moment before its listen().
bool socket_accepts(const std::string& path) {
  // Only a trial connect tells a listening socket from one that is merely bound, so the probe
  // connection is opened and closed again at once.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zero-filled and the copy stops one byte short of the array, so the path stays
  // NUL-terminated; a longer path would be cut.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// mkdtemp() replaces the six X characters in place, so the template has to be a writable string
// and not a literal.
fs::path make_temp(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// A child process with stdout and stderr captured in a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& log,
        std::vector<std::pair<std::string, std::string>> env = {})
      : log_(log) {
    // Everything the child needs is made before the fork: the parent has
    // threads (the admin app's reader, the executor), and one of them may
    // hold the allocator's lock at the fork, so the child may only make
    // async-signal-safe calls until exec.
    const std::string dir = cwd.string();
    const std::string out = log.string();
    std::vector<std::string> environment;
    // Inherited entries that the caller overrides are left out, so a name never appears both with
    // its old and its new value. The match needs the '=' right after the name: an override of "AB"
    // drops "AB=1" but keeps "ABC=1".
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
        return entry.size() > kv.first.size() && entry.substr(0, kv.first.size()) == kv.first &&
               entry[kv.first.size()] == '=';
      });
      if (!replaced) environment.emplace_back(entry);
    }
    for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
    // The pointers refer into the strings of environment, which is complete by now; adding to it
    // later could move the strings and leave these dangling.
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A failed chdir and a failed exec both end in exit code 127. _exit is used because exit
      // would run the parent's atexit handlers and flush its copied stdio buffers.
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      // O_APPEND keeps what an earlier child wrote to the same log, as when the core is restarted
      // in the same home directory.
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  // Ends a child that a failed assertion left running. After wait() it does nothing, because pid_
  // is then -1.
  ~Child() { kill(SIGKILL); }
  void kill(int sig) {
    // The guard matters beyond skipping work: ::kill with -1 would signal every process the user
    // may signal, and with 0 the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    // The child is reaped before kill() returns, so the caller can rely on the process being gone,
    // and with it its sockets.
    wait();
  }
  // Blocks with no time limit until the child ends, then forgets the pid so it can't be signalled
  // or reaped twice. A child ended by a signal gives -1, which keeps it apart from real exit
  // codes.
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string output() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Polls by rereading the whole log, so text printed before the call matches too. To wait for a
  // second occurrence of a line, pass the full sequence that leads up to it.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

// Gives each test its own temporary directory, socket path and running core, with helpers that
// play the admin and start probe processes. Helpers that return a value use EXPECT and hand back
// an empty result on failure, since gtest's ASSERT macros only work in void functions; the tests
// check that result themselves.
class RealCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp("velk-sdk-core");
    socket = (dir / "core.sock").string();
    start_core(dir / "core-a");
  }
  void TearDown() override {
    // The core is killed and reaped first, so it can't write into the directory while it is being
    // removed.
    core.reset();
    fs::remove_all(dir);
  }
  // The home directory decides which host key the core comes up with, while the socket path stays
  // the same so that a running probe can reconnect. Kill the old core before calling this again:
  // the new child is started before the assignment destroys the previous one.
  void start_core(const fs::path& home) {
    fs::create_directories(home);
    // A core ended by SIGKILL leaves its socket file behind, and bind() fails on a path that
    // already exists.
    fs::remove(socket);
    core = std::make_unique<Child>(
        std::vector<std::string>{VELK_CORE_BIN, "-n", "-b", "-l", "-p", "0", "-t", "unix:" + socket}, home,
        home / "core.log");
    // Waits at least 60 seconds (6000 tries, 10 ms apart) before giving up; the assertion then
    // shows the core's log.
    for (int i = 0; i < 6000 && !socket_accepts(socket); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(socket_accepts(socket)) << core->output();
  }
  // Connects with a freshly generated key and the admin option. Returns null when the connection
  // fails, so callers assert on the pointer before using it.
  std::unique_ptr<App> admin_app() {
    ConnectOptions o;
    o.credential = generate_signing_key();
    o.admin = true;
    auto app = App::connect_socket(socket, "admin", o);
    EXPECT_TRUE(app.ok()) << app.error().message();
    return app ? std::move(app).value() : nullptr;
  }
  Bytes create_identity(App& admin, const std::string& name) {
    auto reply = admin.rpc()->request("identity.create", cbor::Value::array({T(name)}));
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    const cbor::Value* uid = reply ? reply->find("uid") : nullptr;
    EXPECT_NE(uid, nullptr) << (reply ? cbor::diagnostic(*reply) : "");
    // An empty result stands for failure; the tests catch it by asserting a size of 32.
    return uid != nullptr && uid->is_bytes() ? uid->as_bytes() : Bytes{};
  }
  std::unique_ptr<Child> probe(const std::string& log, bool watch) {
    return probe_with(log, watch ? "--watch" : nullptr);
  }
  // Every probe of a test shares one VELK_APPS_DIR below the temporary directory. That is why a
  // second run is already known to the core, and why the tests can find the pin file there.
  std::unique_ptr<Child> probe_with(const std::string& log, const char* flag) {
    std::vector<std::string> argv{VELK_APP_PROBE_BIN, socket};
    if (flag != nullptr) argv.push_back(flag);
    return std::make_unique<Child>(argv, dir, dir / log,
                                   std::vector<std::pair<std::string, std::string>>{
                                       {"VELK_APPS_DIR", (dir / "apps").string()}, {"VELK_KEYSTORE", "off"},
                                       // No desktop keyring in tests: the keystore probe fails at once.
                                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velk-no-bus"}});
  }
  // The first open admin request, waited for; null when none came.
  std::optional<cbor::Value> first_admin_request(App& admin) {
    // Tries for about 30 seconds. The request is only read here and stays open until the test
    // sends admin.response.
    for (int i = 0; i < 1500; ++i) {
      auto open = admin.rpc()->request("admin.requests", cbor::Value::array());
      EXPECT_TRUE(open.ok()) << open.error().message();
      if (!open) return std::nullopt;
      if (open->is_array() && !open->as_array().empty()) return open->as_array().front();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // The pending app's id, approved by the admin.
  void approve_pending(App& admin) {
    // Polls for about 5 seconds and approves the first entry, so only one app should be pending
    // when this is called. An ASSERT failing in here ends this helper but not the test that called
    // it.
    for (int i = 0; i < 500; ++i) {
      auto pending = admin.rpc()->request("app.pending", cbor::Value::array());
      ASSERT_TRUE(pending.ok()) << pending.error().message();
      if (pending->is_array() && !pending->as_array().empty()) {
        const cbor::Value& first = pending->as_array().front();
        const cbor::Value* id = first.find("appId");
        // The app id is taken from either key, appId first and wsid when that is absent.
        if (id == nullptr) id = first.find("wsid");
        ASSERT_NE(id, nullptr) << cbor::diagnostic(first);
        auto ok = admin.rpc()->request("app.approve", cbor::Value::array({*id}));
        ASSERT_TRUE(ok.ok()) << ok.error().message();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "no pending app";
  }

  fs::path dir;
  std::string socket;
  std::unique_ptr<Child> core;
};

TEST_F(RealCoreTest, ProbeIsPendingThenApprovedPinsTheCoreAndFollowsTheLink) {
  auto admin = admin_app();
  ASSERT_TRUE(admin);
  const Bytes uid = create_identity(*admin, "Alice");
  ASSERT_EQ(uid.size(), 32u);

  auto first = probe("probe1.log", false);
  // The probe must have reported itself pending before the admin looks for it, which also proves
  // that it wasn't approved without being asked about.
  ASSERT_TRUE(first->wait_for_output("login: pending\n")) << first->output() << core->output();
  approve_pending(*admin);
  EXPECT_EQ(first->wait(), 0) << first->output();
  EXPECT_NE(first->output().find("login: pending\nlogin: approved\n"), std::string::npos) << first->output();
  EXPECT_EQ(fs::file_size(dir / "apps" / "probe" / "core-pin.cbor"), 91u);

  // Grant the identity; the next run is approved at once and lists it.
  auto apps = admin->rpc()->request("app.list", cbor::Value::array());
  ASSERT_TRUE(apps.ok());
  // The list may hold other apps, so the probe is picked out by name and its wsid is used for the
  // grant.
  for (const auto& a : apps->as_array()) {
    const cbor::Value* name = a.find("name");
    const cbor::Value* wsid = a.find("wsid");
    if (name != nullptr && name->is_text() && name->as_text() == "probe" && wsid != nullptr) {
      auto granted = admin->rpc()->request("app.grantIdentity", cbor::Value::array({*wsid, B(uid)}));
      EXPECT_TRUE(granted.ok()) << granted.error().message();
    }
  }
  admin.reset();

  auto watch = probe("probe2.log", true);
  ASSERT_TRUE(watch->wait_for_output("identity: " + hex_encode(uid) + " Alice\n")) << watch->output();
  EXPECT_NE(watch->output().find("login: approved\n"), std::string::npos);

  // The core dies and comes back with the same host key: down, then up.
  core->kill(SIGKILL);
  ASSERT_TRUE(watch->wait_for_output("link down\n")) << watch->output();
  start_core(dir / "core-a");
  ASSERT_TRUE(watch->wait_for_output("link up\n")) << watch->output();

  // A core with a new host key: refused by the pin, and no more reconnection.
  core->kill(SIGKILL);
  // The log still holds the first outage, so waiting for "link down" alone would match at once;
  // the whole sequence proves that the second outage was noticed.
  ASSERT_TRUE(watch->wait_for_output("link down\nlink up\nlink down\n")) << watch->output();
  // A fresh home behind the same socket path gives a core whose key differs from the pinned one.
  // The probe has to stop by itself with exit code 1, as nothing kills it here.
  start_core(dir / "core-b");
  EXPECT_EQ(watch->wait(), 1) << watch->output();
  EXPECT_NE(watch->output().find("[velk-sdk] probe: velk-core's host key changed (pinned "), std::string::npos)
      << watch->output();
  EXPECT_NE(watch->output().find("; not reconnecting\n"), std::string::npos);
}

// The probe asks the owner for an identity through an admin request; the
// admin grants one and answers, and the probe prints the answer and the
// identity it now sees. A refusal carries the admin's reason and exit code 3.
TEST_F(RealCoreTest, ProbeAsksForAnIdentityAndPrintsTheAnswer) {
  auto admin = admin_app();
  ASSERT_TRUE(admin);
  const Bytes uid = create_identity(*admin, "Alice");
  ASSERT_EQ(uid.size(), 32u);

  auto asking = probe_with("ask1.log", "--ask-identity");
  ASSERT_TRUE(asking->wait_for_output("login: pending\n")) << asking->output() << core->output();
  // This approves the app's login only; the identity it asks for afterwards is a separate request
  // with its own answer.
  approve_pending(*admin);
  ASSERT_TRUE(asking->wait_for_output("identity request: asked")) << asking->output();
  auto request = first_admin_request(*admin);
  ASSERT_TRUE(request.has_value());
  const cbor::Value* id = request->find("id");
  const cbor::Value* app_id = request->find("appId");
  const cbor::Value* type = request->find("requestType");
  ASSERT_TRUE(id != nullptr && app_id != nullptr && type != nullptr) << cbor::diagnostic(*request);
  EXPECT_EQ(*type, T("identity"));
  // Nothing is listed before the grant.
  EXPECT_EQ(asking->output().find("identity: "), std::string::npos) << asking->output();

  // The grant comes before the answer, because the probe lists its identities right after it hears
  // the answer and must find Alice there.
  auto granted = admin->rpc()->request("app.grantIdentity", cbor::Value::array({*app_id, B(uid)}));
  ASSERT_TRUE(granted.ok()) << granted.error().message();
  auto answered = admin->rpc()->request("admin.response", cbor::Value::array({*id, cbor::Value::boolean(true)}));
  ASSERT_TRUE(answered.ok()) << answered.error().message();
  EXPECT_EQ(asking->wait(), 0) << asking->output();
  EXPECT_NE(asking->output().find("identity request: granted\nidentity: " + hex_encode(uid) + " Alice\n"),
            std::string::npos)
      << asking->output();

  // Asked again and refused: the reason is printed and the exit code is 3.
  auto refused = probe_with("ask2.log", "--ask-identity");
  // No approval step this time: the app was approved in the first run and goes straight to asking.
  ASSERT_TRUE(refused->wait_for_output("identity request: asked")) << refused->output();
  auto second = first_admin_request(*admin);
  ASSERT_TRUE(second.has_value());
  const cbor::Value* second_id = second->find("id");
  ASSERT_NE(second_id, nullptr);
  // The first request has been answered, so the one at the front now must be a new one and not the
  // old one still open.
  EXPECT_NE(*second_id, *id);
  auto no = admin->rpc()->request(
      "admin.response", cbor::Value::array({*second_id, cbor::Value::boolean(false), T("User cancelled")}));
  ASSERT_TRUE(no.ok()) << no.error().message();
  EXPECT_EQ(refused->wait(), 3) << refused->output();
  EXPECT_NE(refused->output().find("identity request: refused (User cancelled)\n"), std::string::npos)
      << refused->output();
}

TEST_F(RealCoreTest, SignAndVerifyThroughTheCore) {
  auto admin = admin_app();
  ASSERT_TRUE(admin);
  const Bytes uid = create_identity(*admin, "Bob");
  ASSERT_EQ(uid.size(), 32u);
  auto version = admin->rpc()->request("version", cbor::Value::array());
  ASSERT_TRUE(version.ok()) << version.error().message();

  // The link takes over the admin connection and admin is null from here on, so the identity and
  // version requests had to come first. Signer and verifier share this one link.
  auto link = std::make_shared<KernelLink>(std::move(admin));
  CoreSigner signer(link);
  CoreVerifier verifier(link);
  std::array<uint8_t, 32> h{};
  h.fill(0x42);
  const document::Hash hash(h);
  const Bytes claim{'c', 'l', 'a', 'i', 'm', '!'};

  // Two signs at once go through the app mutex one after the other.
  auto a = signer.sign_async(uid, hash, claim);
  auto b = signer.sign_async(uid, hash, claim);
  auto sa = a.get();
  auto sb = b.get();
  ASSERT_TRUE(sa.ok()) << sa.error();
  ASSERT_TRUE(sb.ok()) << sb.error();
  EXPECT_EQ(sa->sign.size(), 64u);
  ASSERT_TRUE(sa->signer_id.has_value());
  EXPECT_EQ(sa->uid, uid);

  EXPECT_EQ(verifier.verify(uid, hash, *sa, claim, {}), VerifyOutcome::Valid);
  auto forged = *sa;
  // Flipping a single bit keeps the signature at 64 bytes but makes it wrong, so the verifier must
  // answer Invalid.
  forged.sign[0] ^= 1;
  EXPECT_EQ(verifier.verify(uid, hash, forged, claim, {}), VerifyOutcome::Invalid);
  // The async form is given no uid; the signature carries one, checked above to be the signer's.
  EXPECT_EQ(verifier.verify_async(hash, *sa, claim, {}).get(), VerifyOutcome::Valid);
}

}  // namespace
}  // namespace velk::sdk

#endif
