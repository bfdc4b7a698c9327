// The dashboard's directory operations with a real embedded core signing
// against the test directory on loopback: the directory checks the core's
// signature over the export and the claim with its own code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "backend_fixture.h"
#include "directory_server.h"
#include "velk/cbor/codec.h"

namespace velk::dashboard::testing {
namespace {

using namespace std::chrono_literals;

// One directory per test process, started before the backend reads DIRECTORY.
directory_server::DirectoryServer& directory() {
  // Initialised on the first call and kept until the process ends, so the tests share one
  // directory and its list of received operations.
  static std::unique_ptr<directory_server::DirectoryServer> server = [] {
    auto started = directory_server::DirectoryServer::start({});
    // No test can run without the directory, and a helper that returns a reference has no failure
    // value, so the process ends here.
    if (!started) std::abort();
    const std::string url = "ws://127.0.0.1:" + std::to_string((*started)->port()) + "/";
    ::setenv("DIRECTORY", url.c_str(), 1);
    return std::move(started).value();
  }();
  return *server;
}

Backend& backend_with_directory() {
  // Called for its side effect: DIRECTORY must be set before Backend::get() can start the backend.
  directory();
  Backend& backend = Backend::get();
  // At most 1000 tries with 10 ms between them, about 10 s plus the calls themselves. If the link
  // never comes up the backend is returned all the same, and the caller's own checks fail.
  for (int i = 0; i < 1000; ++i) {
    Answer status = backend.call("directory.status");
    if (status.ok && *status.data.find("connected") == cbor::Value::boolean(true)) break;
    std::this_thread::sleep_for(10ms);
  }
  return backend;
}

TEST(DirectoryOpsTest, PublishFindUnpublishWithTheCoreSignature) {
  Backend& backend = backend_with_directory();
  const cbor::ByteString uid = backend.create_identity("Directory Dora");
  // The argument is plain text, not an array, and the call still succeeds: status ignores its
  // arguments, unlike the operations in the last test.
  Answer status = backend.call("directory.status", text("ignored"));
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(*status.data.find("connected"), cbor::Value::boolean(true));
  EXPECT_EQ(*status.data.find("onThisMachine"), cbor::Value::boolean(true));  // the test directory's loopback address

  Answer time = backend.call("directory.time");
  ASSERT_TRUE(time.ok) << time.msg;
  EXPECT_TRUE(time.data.is_integer());

  // The second argument becomes the export's `meta`, which is read back from the certificate
  // below.
  Answer published = backend.call("directory.publish", array({cbor::Value::bytes(uid), text("hello")}));
  ASSERT_TRUE(published.ok) << published.msg;

  Answer found = backend.call("directory.find", array({text("dora")}));
  ASSERT_TRUE(found.ok) << found.msg;
  ASSERT_EQ(found.data.as_array().size(), 1u);
  const cbor::Value& entry = found.data.as_array()[0];
  EXPECT_EQ(*entry.find("uid"), cbor::Value::bytes(uid));
  // The signed export carries `meta` as its last entry.
  auto exported = cbor::decode(entry.find("cert")->find("data")->as_bytes());
  ASSERT_TRUE(exported);
  // Relies on the decoded map keeping the order of the encoded entries.
  EXPECT_EQ(exported->as_map().back().first, text("meta"));
  EXPECT_EQ(exported->as_map().back().second, text("hello"));

  Answer gone = backend.call("directory.unpublish", array({cbor::Value::bytes(uid)}));
  ASSERT_TRUE(gone.ok) << gone.msg;
  EXPECT_EQ(gone.data, cbor::Value::boolean(true));
  found = backend.call("directory.find", array({text("dora")}));
  ASSERT_TRUE(found.ok);
  EXPECT_TRUE(found.data.as_array().empty());
}

TEST(DirectoryOpsTest, ArgumentAndJobFailures) {
  Backend& backend = backend_with_directory();
  struct Case {
    const char* op;
    cbor::Value args;
    std::int64_t code;
    const char* msg;
  };
  // Code 400 marks arguments refused up front, and 500 a job that started and failed, with the
  // operation's name before the reason. An empty map passes as an entry and fails only when its
  // cert is looked up. Removing "00" gets as far as the directory, whose 404 appears in the text
  // while the code stays 500.
  const Case cases[] = {
      {"directory.find", array({}), 400, "missing arg 0 (search)"},
      {"directory.find", text("x"), 400, "args must be an array"},
      {"directory.publish", array({text("x")}), 400, "arg 0 (uid) must be bytes"},
      {"directory.unpublish", array({}), 400, "missing arg 0 (uid)"},
      {"directory.remove", array({cbor::Value::bytes({1})}), 400, "arg 0 (id) must be a string"},
      {"directory.friendRequest", array({cbor::Value::bytes({1})}), 400, "missing arg 1 (entry)"},
      {"directory.friendRequest", array({cbor::Value::bytes({1}), cbor::Value::map()}), 500,
       "directory.friendRequest: entry: missing cert"},
      {"directory.remove", array({text("00")}), 500, "directory.remove: rpc error 404: not published"},
  };
  for (const Case& c : cases) {
    Answer a = backend.call(c.op, c.args);
    EXPECT_FALSE(a.ok) << c.op;
    EXPECT_EQ(a.code, c.code) << c.op;
    EXPECT_EQ(a.msg, c.msg) << c.op;
  }
}

// Arguments that are not an array are refused before anything else is read
// and before any job starts, whatever they hold.
TEST(DirectoryOpsTest, ArgumentsThatAreNotAnArrayAreRefused) {
  Backend& backend = backend_with_directory();
  // The directory is shared with the other tests in this process, so only the difference in its
  // count means anything here.
  const std::size_t sent_before = directory().received_ops().size();
  const char* ops[] = {"directory.find", "directory.publish", "directory.unpublish", "directory.remove",
                       "directory.friendRequest"};
  // The map holds bytes under key 0, so it could pass for an array with a valid first argument if
  // the code looked up entries without checking the type first.
  const cbor::Value not_arrays[] = {text("x"), cbor::Value::bytes({1}), cbor::Value::null(),
                                    cbor::Value::map({{cbor::Value::integer(0), cbor::Value::bytes({1})}})};
  for (const char* op : ops) {
    for (const cbor::Value& args : not_arrays) {
      Answer a = backend.call(op, args);
      EXPECT_FALSE(a.ok) << op;
      EXPECT_EQ(a.code, 400) << op;
      EXPECT_EQ(a.msg, "args must be an array") << op;
    }
  }
  // All 20 calls, five operations with four values each, must have been refused without a request
  // reaching the directory.
  EXPECT_EQ(directory().received_ops().size(), sent_before);
}

}  // namespace
}  // namespace velk::dashboard::testing
