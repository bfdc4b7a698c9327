// Two dashboard backends, each a child process with its own offline
// embedded core listening on loopback, and what the tests ask of them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "backend_process.h"
#include "velk/cbor/codec.h"

namespace velk::dashboard::testing {

namespace fs = std::filesystem;
using cbor::Value;

inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// How often `what` occurs in `text` (a log line, say).
inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

inline cbor::ByteString encoded(const Value& v) {
  auto bytes = cbor::encode(v);
  return bytes.ok() ? cbor::ByteString(bytes.value().begin(), bytes.value().end()) : cbor::ByteString{};
}

// Whether `needle` occurs anywhere in the encoding of `haystack`.
inline bool mentions(const Value& haystack, const cbor::ByteString& needle) {
  const auto bytes = encoded(haystack);
  return !needle.empty() && std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

inline const Value* at(const Value& v, const char* key) {
  const Value* inner = v.is_map() ? v.find(key) : nullptr;
  if (inner == nullptr && v.is_map()) {
    if (const Value* data = v.find("data")) inner = data->find(key);
  }
  return inner;
}

struct Device {
  explicit Device(const fs::path& dir, const std::string& run = {},
                  const std::optional<fs::path>& outside_core = std::nullopt)
      : backend(dir, run, outside_core) {}
  BackendProcess backend;
  cbor::ByteString host_id;
  std::int64_t port = 0;

  void start() {
    ASSERT_TRUE(backend.running()) << backend.log();
    // A link to an outside core logs in after set-up has returned.
    Answer host;
    eventually([&] { return (host = backend.call("host.get")).ok; });
    ASSERT_TRUE(host.ok) << host.code << " " << host.msg << backend.log();
    const Value* hid = at(host.data, "hid");
    const Value* port_entry = at(host.data, "port");
    ASSERT_TRUE(hid != nullptr && hid->is_bytes() && port_entry != nullptr && port_entry->is_integer())
        << cbor::diagnostic(host.data);
    host_id = hid->as_bytes();
    port = static_cast<std::int64_t>(port_entry->as_integer());
    ASSERT_GT(port, 0);
  }

  cbor::ByteString create_identity(const std::string& name) {
    Answer made = backend.call("identity.create", Value::array({Value::text(name)}));
    EXPECT_TRUE(made.ok) << made.code << " " << made.msg;
    const Value* uid = made.data.find("uid");
    return uid != nullptr && uid->is_bytes() ? uid->as_bytes() : cbor::ByteString{};
  }

  // What an invitation to `uid` carries: the identity and this core's address.
  Value invitation(const cbor::ByteString& uid, const std::string& name) {
    Answer exported = backend.core("identity.export", Value::array({Value::bytes(uid)}));
    EXPECT_TRUE(exported.ok) << exported.code << " " << exported.msg;
    const Value* signers = at(exported.data, "signers");
    EXPECT_TRUE(signers != nullptr && signers->is_array() && !signers->as_array().empty())
        << cbor::diagnostic(exported.data);
    cbor::ByteString pubkey;
    if (signers != nullptr && signers->is_array() && !signers->as_array().empty()) {
      if (const Value* key = signers->as_array()[0].find("pubkey"); key != nullptr && key->is_bytes()) {
        pubkey = key->as_bytes();
      }
    }
    Value doc = Value::map({
        {Value::text("uid"), Value::bytes(uid)},
        {Value::text("name"), Value::text(name)},
        {Value::text("signers"), Value::array({Value::map({{Value::text("pubkey"), Value::bytes(pubkey)}})})},
        {Value::text("hosts"),
         Value::array({Value::map({{Value::text("host_id"), Value::bytes(host_id)},
                                   {Value::text("transports"),
                                    Value::array({Value::text("velk://127.0.0.1:" + std::to_string(port))})}})})},
    });
    return Value::bytes(encoded(Value::map({{Value::text("data"), Value::bytes(encoded(doc))}})));
  }

  Value contacts(const cbor::ByteString& of) {
    Answer listed = backend.call("identity.contact.list", Value::array({Value::bytes(of)}));
    return listed.ok ? listed.data : Value::null();
  }
};

// `mine` on `on` takes `theirs` of `far` as a contact, with the far core's
// loopback address (offline cores publish none of their own).
inline void befriend(Device& on, const cbor::ByteString& mine, Device& far, const cbor::ByteString& theirs,
                     const std::string& name) {
  auto invitation = cbor::decode(far.invitation(theirs, name).as_bytes());
  ASSERT_TRUE(invitation.ok());
  const Value* doc = invitation.value().find("data");
  ASSERT_TRUE(doc != nullptr && doc->is_bytes());
  Answer imported = on.backend.core("identity.contact.import", Value::array({*doc}));
  ASSERT_TRUE(imported.ok) << imported.code << " " << imported.msg;
  Answer added = on.backend.core("identity.contact.add", Value::array({Value::bytes(mine), Value::bytes(theirs)}));
  ASSERT_TRUE(added.ok) << added.code << " " << added.msg;
}

class TwoBackends : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/velk-two-dash-XXXXXX";
    root_ = ::mkdtemp(tmpl.data());
    a_ = std::make_unique<Device>(root_ / "a", run_, a_outside_core_);
    b_ = std::make_unique<Device>(root_ / "b", run_);
    ASSERT_NO_FATAL_FAILURE(a_->start());
    ASSERT_NO_FATAL_FAILURE(b_->start());
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(root_, ignored);
  }

  // `from` asks `owner` on B to be its contact.
  void request_contact(const cbor::ByteString& from, const cbor::ByteString& owner) {
    Answer sent = a_->backend.core("identity.contact.request.send",
                                   Value::array({Value::bytes(from), b_->invitation(owner, "Bob")}));
    ASSERT_TRUE(sent.ok) << sent.code << " " << sent.msg << a_->backend.log();
  }

  fs::path root_;
  std::string run_;  // set before SetUp: each device reopens this state folder
  std::optional<fs::path> a_outside_core_;  // set before SetUp: A links to the core at this socket
  std::unique_ptr<Device> a_, b_;
};

}  // namespace velk::dashboard::testing
