// The directory client against the test directory on loopback: the round
// trip of every operation, the link's loss and return with driven time, and
// the queue and URL rules the link relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "caught_log_records.h"
#include "directory_server.h"
#include "test_identity.h"
#include "velk/cbor/codec.h"
#include "velk/dashboard/directory/directory_client.h"
#include "velk/dashboard/directory/directory_format.h"
#include "velk/dashboard/directory/directory_url.h"

namespace velk::directory_server::testing {
namespace {

namespace dir = velk::dashboard::directory;
using namespace std::chrono_literals;

// Polls in real time measured by steady_clock, whatever clock the client under test was given. The
// predicate runs repeatedly and may have side effects: several tests advance a ManualClock inside
// it, so that driven time and real threads move forward together.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

std::unique_ptr<DirectoryServer> start_server(ServerOptions options = {}) {
  auto server = DirectoryServer::start(std::move(options));
  EXPECT_TRUE(server) << server.error();
  return std::move(server).value();
}

std::string ws_url(std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }

// Port 0 lets the system pick a free port, which the test reads back with port(). A test that
// brings the directory back passes the earlier port instead, so that the client's URL still
// reaches it. Requests for the operations in `unanswered` are received and recorded but get no
// reply.
ServerOptions server_options(std::function<std::int64_t()> now_ms = {}, std::uint16_t port = 0,
                             std::vector<std::string> unanswered = {}) {
  ServerOptions options;
  options.now_ms = std::move(now_ms);
  options.port = port;
  options.unanswered_ops = std::move(unanswered);
  return options;
}

// With the default clock, reconnects and deadlines run in real time. With a ManualClock they stand
// still until the test advances it.
std::shared_ptr<dir::DirectoryClient> start_client(std::string url,
                                                   std::shared_ptr<sdk::Clock> clock = sdk::system_clock(),
                                                   std::string extra_ca = {}) {
  dir::DirectoryClientOptions options;
  options.url = std::move(url);
  options.clock = std::move(clock);
  options.extra_ca_file = std::move(extra_ca);
  return dir::DirectoryClient::start(std::move(options), nullptr);
}

cbor::Value bytes(const Bytes& b) { return cbor::Value::bytes(b); }

TEST(DirectoryClientTest, PublishesFindsByNameAndUnpublishes) {
  // The server reads this through the lambda while the test thread runs, hence the atomic. It is
  // declared before the server because the lambda holds a reference to it.
  std::atomic<std::int64_t> now{1'700'000'000'000};
  auto server = start_server(server_options([&] { return now.load(); }));
  auto client = start_client(ws_url(server->port()));
  ASSERT_TRUE(eventually([&] { return client->connected(); }));
  sdk::RpcClient& rpc = *client->rpc();

  // The timestamp for the claim is asked of the directory, since the claim's age is judged by the
  // directory's clock and not by the client's.
  auto time = rpc.request_i64(dir::kOpTime, cbor::Value::array());
  ASSERT_TRUE(time) << time.error().message();
  EXPECT_EQ(*time, now.load());

  TestIdentity alice("Alice Example");
  const Bytes claim = alice.publish_claim(*time);
  // The signature folds in the claim, so the claim bytes sent beside it must be exactly the ones
  // that were signed.
  auto published = rpc.request(dir::kOpPublish, cbor::Value::array({alice.sign(alice.export_bytes(), claim), bytes(claim)}));
  ASSERT_TRUE(published) << published.error().message();

  // "alice" finds "Alice Example": the search matches part of a name and ignores case.
  auto found = rpc.request(dir::kOpFind, cbor::Value::array({cbor::Value::text("alice")}));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->as_array().size(), 1u);
  const cbor::Value& entry = found->as_array()[0];
  EXPECT_EQ(*entry.find("uid"), bytes(alice.uid));
  EXPECT_EQ(*entry.find("name"), cbor::Value::text("Alice Example"));
  // The certificate a contact request hands to the core is the signed export.
  EXPECT_EQ(*entry.find("cert")->find("data"), bytes(alice.export_bytes()));
  auto nobody = rpc.request(dir::kOpFind, cbor::Value::array({cbor::Value::text("bob")}));
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->as_array().empty());

  const Bytes off = TestIdentity::unpublish_claim(now.load());
  // Here the claim is itself the signed data. The second argument of sign stays empty, which
  // leaves the digest as plain SHA-256 of that data.
  auto gone = rpc.request(dir::kOpUnpublish, cbor::Value::array({bytes(alice.uid), alice.sign(off, {})}));
  ASSERT_TRUE(gone) << gone.error().message();
  found = rpc.request(dir::kOpFind, cbor::Value::array({cbor::Value::text("alice")}));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->as_array().empty());
}

TEST(DirectoryClientTest, ReplayedPublicationIsRefused) {
  std::atomic<std::int64_t> now{1'700'000'000'000};
  auto server = start_server(server_options([&] { return now.load(); }));
  auto client = start_client(ws_url(server->port()));
  ASSERT_TRUE(eventually([&] { return client->connected(); }));
  sdk::RpcClient& rpc = *client->rpc();

  TestIdentity alice("Alice");
  const Bytes claim = alice.publish_claim(now.load());
  const cbor::Value signed_export = alice.sign(alice.export_bytes(), claim);
  ASSERT_TRUE(rpc.request(dir::kOpPublish, cbor::Value::array({signed_export, bytes(claim)})));

  // Two whole windows pass on the directory's clock, so the first claim is out of date by a full
  // window and the result does not hang on how the exact edge is treated.
  now += std::chrono::milliseconds(dir::kClaimWindow).count() * 2;
  struct Case {
    const char* what;
    Bytes claim;
    const char* refusal;
  };
  // Both cases resend the same signed export. With its own claim the signature still fits, but the
  // timestamp is too old. With a fresh claim the age is fine, but the signature covers the hash of
  // the old claim, so it no longer verifies.
  const Case cases[] = {
      {"the old publication as it was", claim, "stale claim"},
      {"the old publication under a fresh time", alice.publish_claim(now.load()), "invalid signature"},
  };
  for (const Case& c : cases) {
    auto replayed = rpc.request(dir::kOpPublish, cbor::Value::array({signed_export, bytes(c.claim)}));
    ASSERT_FALSE(replayed) << c.what;
    // Remote shows that the directory answered with a refusal and that the request did not merely
    // time out.
    EXPECT_EQ(replayed.error().kind(), sdk::SdkError::Kind::Remote) << c.what;
    EXPECT_EQ(replayed.error().text(), c.refusal) << c.what;
  }
  // An unpublish signed by someone else is refused too.
  TestIdentity mallory("Mallory");
  // The claim is fresh and correctly signed, so what is wrong is the signer: Mallory's key is not
  // among the signers of Alice's stored export.
  auto forged = rpc.request(dir::kOpUnpublish,
                            cbor::Value::array({bytes(alice.uid), mallory.sign(TestIdentity::unpublish_claim(now.load()), {})}));
  ASSERT_FALSE(forged);
  // Looks Alice up by uid to show that the refused requests left her entry in place.
  auto still = rpc.request(dir::kOpFind, cbor::Value::array({bytes(alice.uid)}));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->as_array().size(), 1u);
}

TEST(DirectoryClientTest, LossFailsWaitersAndTimedOutRequestsAreNeverDelivered) {
  auto clock = std::make_shared<sdk::ManualClock>();
  // The directory takes in a find and never replies, which keeps the request pending until the
  // link is lost.
  auto first = start_server(server_options({}, 0, {dir::kOpFind}));
  const std::uint16_t port = first->port();
  auto client = start_client(ws_url(port), clock);
  ASSERT_TRUE(eventually([&] { return client->connected(); }));
  // This one object is used before the loss, while the directory is down and after the reconnect,
  // so it has to work across connections.
  auto rpc = client->rpc();

  // A request waiting for its reply fails as soon as the link is lost,
  // without waiting out its deadline.
  auto waiting = std::async(std::launch::async, [&] {
    return rpc->request(dir::kOpFind, cbor::Value::array({cbor::Value::text("x")}));
  });
  // Stopping earlier could catch the request still in the queue. Once the directory has recorded
  // it, it is surely waiting for a reply.
  ASSERT_TRUE(eventually([&] { return first->received_ops().size() == 1; }));
  first->stop();
  // These 10 s are real time. The manual clock has not moved yet, so the request's deadline cannot
  // be what ends the wait.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto lost = waiting.get();
  ASSERT_FALSE(lost);
  // The kind tells the two failures apart: a lost link gives Remote, while the request that
  // outlives its deadline below gives Timeout.
  EXPECT_EQ(lost.error().kind(), sdk::SdkError::Kind::Remote);
  EXPECT_EQ(lost.error().code(), 311);
  // The next request must be made while the link is down, so wait until the client has noticed the
  // loss.
  ASSERT_TRUE(eventually([&] { return !client->connected(); }));

  // Made while the directory is down, and given up after its deadline.
  auto stale = std::async(std::launch::async, [&] {
    return rpc->request(dir::kOpRemove, cbor::Value::array({cbor::Value::text("stale")}));
  });
  // On a failed assertion the waiters still end before their futures join.
  struct Unstick {
    sdk::ManualClock& clock;
    // Locals are destroyed in reverse order, and the destructor of a std::async future blocks
    // until its task ends. This object must therefore be declared after both futures, so that an
    // early return moves the clock past the deadline before `stale` is joined.
    ~Unstick() { clock.advance(std::chrono::hours(1)); }
  } unstick{*clock};
  // The request reads its deadline just after queueing: advance until it
  // has passed whenever that was.
  ASSERT_TRUE(eventually([&] {
    // Each poll moves a whole deadline plus one second, so a single round after the request has
    // read its deadline is enough to expire it.
    clock->advance(sdk::kRequestDeadline + 1s);
    return stale.wait_for(20ms) == std::future_status::ready;
  }));
  auto timed_out = stale.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), sdk::SdkError::Kind::Timeout);

  // The directory comes back on the same port; the client retries every 2 s.
  auto second = start_server(server_options({}, port));
  ASSERT_TRUE(eventually([&] {
    // The advance makes the retry due in driven time, and the short sleep then gives the real
    // socket and handshake time to finish. Without the sleep the clock would race ahead of the
    // connection.
    clock->advance(dir::kReconnectDelay);
    std::this_thread::sleep_for(20ms);
    return client->connected();
  }));
  auto time = rpc->request_i64(dir::kOpTime, cbor::Value::array());
  ASSERT_TRUE(time) << time.error().message();
  // The expired remove must not appear here. The time request was queued after it and has been
  // answered, so a remove still in the queue would have reached the directory by now.
  EXPECT_EQ(second->received_ops(), std::vector<std::string>{dir::kOpTime});
}

// A directory that completes the handshake and then sends a text message
// that is not UTF-8, which RFC 6455 makes a failure of the connection.
class BrokenTextDirectory {
 public:
  BrokenTextDirectory() {
    // The acceptor is already bound and listening when the thread starts, so port() is valid and a
    // client can connect even before accept runs. One connection is served, then the thread ends.
    thread_ = std::thread([this] {
      namespace websocket = boost::beast::websocket;
      try {
        websocket::stream<boost::asio::ip::tcp::socket> ws(acceptor_.accept());
        ws.accept();
        // The UTF-8 rule applies to text messages alone; the same two bytes in a binary message
        // would be valid.
        ws.text(true);
        // The explicit length of 2 leaves out the literal's terminating null. Neither 0xff nor
        // 0xfe can occur anywhere in UTF-8.
        ws.write(boost::asio::buffer("\xff\xfe", 2));
        boost::beast::flat_buffer ignored;
        // Leaving the block at once would close the socket from this side. The read holds it open
        // and throws when the client goes, which the catch turns into a normal end of the thread.
        ws.read(ignored);  // until the client drops the connection
      } catch (const std::exception&) {
      }
    });
  }
  ~BrokenTextDirectory() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes an accept still waiting
    // If a client was already accepted, the thread ends when that client drops the connection, and
    // the join waits for that.
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared before the acceptor, which is built from it and must be destroyed first. The
  // destructor joins the thread before either goes away.
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
};

TEST(DirectoryClientTest, TheLinkRecordsEveryConnectFailureConnectionAndLoss) {
  using Level = app_base::LogLevel;
  using Record = velk::testing::CaughtLogRecords::Record;
  velk::testing::CaughtLogRecords log;
  auto clock = std::make_shared<sdk::ManualClock>();
  std::uint16_t port = 0;
  {
    // Started and destroyed only to learn a port on which nothing listens any more, so the first
    // connect is refused. The later servers take the same port.
    auto gone = start_server();
    port = gone->port();
  }
  const std::string url = ws_url(port);
  auto client = start_client(url, clock);
  // The trailing space matters: without it the text would also match "directory: connected".
  auto refused = log.wait_for("directory: connect ");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Record{Level::Warn, dir::kDirectoryLogTarget,
                              "directory: connect " + url + " failed: Connection refused"}));

  auto server = start_server(server_options({}, port));
  ASSERT_TRUE(eventually([&] {
    // The client makes its next attempt only when its clock passes the reconnect delay, so the
    // test decides when the new server is found.
    clock->advance(dir::kReconnectDelay);
    std::this_thread::sleep_for(20ms);
    return client->connected();
  }));
  EXPECT_EQ(log.wait_for("directory: connected"),
            (Record{Level::Info, dir::kDirectoryLogTarget, "directory: connected to " + url}));

  // The directory going away ends the stream: a loss, not an error.
  server->stop();
  EXPECT_EQ(log.wait_for("directory: connection to"),
            (Record{Level::Warn, dir::kDirectoryLogTarget, "directory: connection to " + url + " lost, reconnecting"}));
  // A zero wait asks only about what has been recorded so far.
  EXPECT_FALSE(log.wait_for("directory: ws error", 0ms));

  // A client closed while connected stops without a record of loss.
  server = start_server(server_options({}, port));
  // Counted before the clock moves, while no reconnect can be due. The reconnect must add at least
  // one record, and the last one must still be "connected": a loss reported by stop() would come
  // after it.
  const std::size_t before_close = log.records().size();
  ASSERT_TRUE(eventually([&] {
    clock->advance(dir::kReconnectDelay);
    std::this_thread::sleep_for(20ms);
    return client->connected();
  }));
  client->stop();
  const auto after_close = log.records();
  ASSERT_GE(after_close.size(), before_close + 1);
  EXPECT_EQ(after_close.back().text, "directory: connected to " + url);

  // A broken message is a read error, and the connection is given up.
  BrokenTextDirectory broken;
  const std::string broken_url = ws_url(broken.port());
  auto other = start_client(broken_url, clock);
  auto read_error = log.wait_for("directory: ws error: ");
  ASSERT_TRUE(read_error);
  EXPECT_EQ(read_error->level, Level::Warn);
  EXPECT_EQ(read_error->target, dir::kDirectoryLogTarget);
  // The wording after the prefix comes from elsewhere, so the test asks only that some reason is
  // given.
  EXPECT_GT(read_error->text.size(), std::string("directory: ws error: ").size());
  EXPECT_TRUE(log.wait_for("directory: connection to " + broken_url + " lost, reconnecting"));
  other->stop();
}

TEST(OutgoingQueueTest, BoundedAndSkipsRequestsNoLongerWaiting) {
  std::set<std::uint64_t> waiting{1, 2, 3};
  // The predicate looks at the live set, so erasing an id is all it takes to make its queued frame
  // dead. The last argument bounds the queue at two frames.
  dir::OutgoingQueue queue([&](std::uint64_t id) { return waiting.contains(id); }, nullptr, 2);
  EXPECT_EQ(queue.push({1, {0x01}}), dir::OutgoingQueue::Push::Queued);
  EXPECT_EQ(queue.push({2, {0x02}}), dir::OutgoingQueue::Push::Queued);
  // Ids 1 and 2 are both still waiting, so neither can give way, and frame 3 is turned down
  // without being stored.
  EXPECT_EQ(queue.push({3, {0x03}}), dir::OutgoingQueue::Push::Full);
  waiting.erase(1);  // timed out: its frame makes room and is never written
  EXPECT_EQ(queue.push({3, {0x03}}), dir::OutgoingQueue::Push::Queued);
  // The queue now holds 2 and 3. With 2 erased, pop_live passes over it and returns 3, and the
  // next call finds nothing and returns empty.
  waiting.erase(2);
  auto next = queue.pop_live();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, 3u);
  EXPECT_FALSE(queue.pop_live());
  // Id 3 still waits and the queue has room, so the refusal that follows can come only from the
  // close.
  queue.close();
  EXPECT_EQ(queue.push({3, {0x03}}), dir::OutgoingQueue::Push::Closed);
}

TEST(DirectoryUrlTest, SchemesPortsAndLoopback) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* target;
  };
  // Without a port, ws gives 80 and wss gives 443; without a path the target is "/". IPv6 brackets
  // are dropped from the host. Refused are another scheme, an empty URL, an empty host, port 0,
  // and 70000, which is above the 16-bit maximum of 65535.
  const Case cases[] = {
      {"ws://127.0.0.1:38080/", true, false, "127.0.0.1", 38080, "/"},
      {"wss://directory.example.org", true, true, "directory.example.org", 443, "/"},
      {"ws://[::1]:9/dir", true, false, "::1", 9, "/dir"},
      {"ws://localhost", true, false, "localhost", 80, "/"},
      {"http://127.0.0.1/", false, false, "", 0, ""},
      {"", false, false, "", 0, ""},
      {"ws://:80/", false, false, "", 0, ""},
      {"ws://127.0.0.1:0/", false, false, "", 0, ""},
      {"ws://127.0.0.1:70000/", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    auto parsed = dir::parse_directory_url(c.url);
    // ASSERT rather than EXPECT, since the lines below dereference the result when the case
    // expects success.
    ASSERT_EQ(static_cast<bool>(parsed), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(parsed->tls, c.tls) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->target, c.target) << c.url;
  }
  EXPECT_TRUE(dir::is_loopback_address("127.0.0.1"));
  EXPECT_TRUE(dir::is_loopback_address("127.3.2.1"));
  EXPECT_TRUE(dir::is_loopback_address("::1"));
  EXPECT_FALSE(dir::is_loopback_address("192.0.2.1"));
  EXPECT_FALSE(dir::is_loopback_address("::ffff:192.0.2.1"));
  // This check takes literal addresses, so a name fails even when it would resolve to loopback.
  // directory_on_this_machine, tested below, does accept localhost in a URL.
  EXPECT_FALSE(dir::is_loopback_address("localhost"));
}

// The built-in default names this machine; a directory set up names another.
TEST(DirectoryUrlTest, ADirectoryOnThisMachineIsToldFromOneElsewhere) {
  // A private network address counts as elsewhere, and so does text that does not parse as a URL.
  const std::pair<const char*, bool> cases[] = {
      {"ws://127.0.0.1:38080/", true},   {"ws://127.9.9.9/", true},
      {"ws://[::1]:38080/", true},       {"ws://localhost:38080/", true},
      {"wss://198.51.100.4/", false},    {"wss://directory.example/", false},
      {"ws://192.168.1.20:38080/", false}, {"not a url", false},
  };
  for (const auto& [url, here] : cases) EXPECT_EQ(dir::directory_on_this_machine(url), here) << url;
}

}  // namespace
}  // namespace velk::directory_server::testing

namespace velk::directory_server::testing {
namespace {

TEST(DirectoryProgramTest, UsageSaysItIsATestDirectory) {
  // Run without arguments, which makes the program print its usage. popen captures standard output
  // alone, so standard error is redirected into it.
  const std::string command = std::string(VELK_DIRECTORY_BIN) + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
  // pclose returns a wait status, not the exit code, so WEXITSTATUS has to extract the 2.
  const int status = ::pclose(out);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(text.find("usage: velk-directory HOST:PORT [--cert FILE --key FILE]"), std::string::npos);
  EXPECT_NE(text.find("not a production directory"), std::string::npos);
}

}  // namespace
}  // namespace velk::directory_server::testing
