// wss:// against the test directory with a certificate from a CA made in the
// test: refused while the CA is not trusted or the name does not match,
// working once it is trusted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "directory_server.h"
#include "velk/dashboard/directory/directory_client.h"
#include "velk/dashboard/directory/directory_format.h"

namespace velk::directory_server::testing {
namespace {

namespace dir = velk::dashboard::directory;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A CA and a server certificate for 127.0.0.1 signed by it, made with the
// openssl command.
class TestCa {
 public:
  // The process id in the path keeps test processes running at the same time apart. The three
  // openssl steps build on each other: the CA, the server's key and request, then the CA's
  // signature on that request. Joining them with && stops at the first failure and leaves ok()
  // false.
  TestCa() : dir_(fs::temp_directory_path() / ("velk-directory-tls-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it. It names the IP address only, which is why localhost does not match.
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
    const std::string d = dir_.string();
    // -nodes writes the keys unencrypted, so openssl does not stop to ask for a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ok_ = run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
              "/ca.pem -days 1 -subj /CN=velk-test-ca -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=critical,keyCertSign") &&
          run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1") &&
          run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
              "/ca.key -CAcreateserial -out " + d + "/server.pem -days 1 -extfile " + d + "/ext.cnf");
  }
  ~TestCa() { fs::remove_all(dir_); }

  bool ok() const { return ok_; }
  std::string file(const char* name) const { return (dir_ / name).string(); }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  fs::path dir_;
  bool ok_ = false;
};

std::shared_ptr<dir::DirectoryClient> client_for(const std::string& url, const std::string& extra_ca) {
  dir::DirectoryClientOptions options;
  options.url = url;
  options.extra_ca_file = extra_ca;
  return dir::DirectoryClient::start(std::move(options), nullptr);
}

// Serves both outcomes: it returns as soon as the client connects, and false means the client was
// still not connected when the limit ran out.
bool connects_within(const dir::DirectoryClient& client, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (client.connected()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return client.connected();
}

TEST(DirectoryTlsTest, VerifiesTheCertificateChainAndName) {
  TestCa ca;
  ASSERT_TRUE(ca.ok()) << "openssl could not make the test certificates";
  ServerOptions options;
  options.cert_file = ca.file("server.pem");
  options.key_file = ca.file("server.key");
  auto server = DirectoryServer::start(options);
  ASSERT_TRUE(server) << server.error();
  const std::string port = std::to_string((*server)->port());

  // Each client has one thing wrong. The first uses the right address but lacks the CA; the second
  // has the CA but asks for a name the certificate does not carry.
  auto untrusted = client_for("wss://127.0.0.1:" + port + "/", "");
  auto wrong_name = client_for("wss://localhost:" + port + "/", ca.file("ca.pem"));
  // The wait here also gives wrong_name its time, as it was started just before, so one look at it
  // is enough afterwards.
  EXPECT_FALSE(connects_within(*untrusted, 1500ms));
  EXPECT_FALSE(wrong_name->connected());
  untrusted->stop();
  wrong_name->stop();
  // Nothing got as far as a request.
  EXPECT_TRUE((*server)->received_ops().empty());

  // The same server accepts this client, so the refusals above came from the clients' checks and
  // not from a broken server.
  auto trusted = client_for("wss://127.0.0.1:" + port + "/", ca.file("ca.pem"));
  ASSERT_TRUE(connects_within(*trusted, 10s));
  auto time = trusted->rpc()->request_i64(dir::kOpTime, cbor::Value::array());
  ASSERT_TRUE(time) << time.error().message();
  EXPECT_GT(*time, 0);
}

}  // namespace
}  // namespace velk::directory_server::testing
