// Two people on one machine, each running Velk: the first gets the usual
// ports, the second's core finds them taken and listens on free ones, says
// so in one line, and its invite carries the port it really listens on, so
// a contact request between the two arrives. The desktop program's core
// announces itself on the network, so the test process first moves into a
// network namespace of its own, with a veth pair for the default route the
// invite's address is taken from; its children, the two backends, inherit
// it. Nothing leaves that namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "two_backends_fixture.h"
#include "velk/dashboard/core_ports.h"

namespace velk::dashboard::testing {
namespace {

// The namespace's own address: a /24 per test process, from the pid.
std::string own_address() { return "10.232." + std::to_string(::getpid() % 250) + ".1"; }

// Moves this process into a fresh network namespace whose default route
// goes through a veth pair; the reason when that cannot be done.
std::optional<std::string> enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace (needs root)");
  const std::string steps[] = {
      "ip link set lo up",
      "ip link add velk0 type veth peer name velk1",
      "ip addr add " + own_address() + "/24 dev velk0",
      "ip link set velk0 up",
      "ip link set velk1 up",
      "ip route add default dev velk0",
  };
  for (const auto& step : steps) {
    if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) return "`" + step + "` failed";
  }
  return std::nullopt;
}

struct Home {
  explicit Home(const fs::path& dir) : backend(dir, {}, std::nullopt, {"--desktop-core"}) {}
  BackendProcess backend;

  std::int64_t port() {
    Answer host;
    eventually([&] { return (host = backend.call("host.get")).ok; });
    const Value* port = at(host.data, "port");
    return host.ok && port != nullptr && port->is_integer() ? static_cast<std::int64_t>(port->as_integer()) : 0;
  }

  cbor::ByteString create_identity(const std::string& name) {
    Answer made = backend.call("identity.create", Value::array({Value::text(name)}));
    EXPECT_TRUE(made.ok) << made.code << " " << made.msg;
    const Value* uid = made.data.find("uid");
    return uid != nullptr && uid->is_bytes() ? uid->as_bytes() : cbor::ByteString{};
  }

  // The identity as its invite carries it: uid, name, signers and hosts as
  // the core exports them, wrapped as the web UI wraps them ({data: record}).
  Value invite_certificate(const cbor::ByteString& uid) {
    Answer exported = backend.core("identity.export", Value::array({Value::bytes(uid)}));
    EXPECT_TRUE(exported.ok) << exported.code << " " << exported.msg;
    cbor::Map record;
    for (const char* key : {"uid", "name", "signers", "hosts"}) {
      const Value* field = at(exported.data, key);
      EXPECT_NE(field, nullptr) << key << " in " << cbor::diagnostic(exported.data);
      if (field != nullptr) record.emplace_back(Value::text(key), *field);
    }
    return Value::bytes(encoded(Value::map({{Value::text("data"), Value::bytes(encoded(Value::map(record)))}})));
  }

  // The addresses that identity's hosts list.
  std::vector<std::string> transports(const cbor::ByteString& uid) {
    std::vector<std::string> out;
    Answer exported = backend.core("identity.export", Value::array({Value::bytes(uid)}));
    const Value* hosts = exported.ok ? at(exported.data, "hosts") : nullptr;
    if (hosts == nullptr || !hosts->is_array()) return out;
    for (const Value& host : hosts->as_array()) {
      const Value* listed = host.is_map() ? host.find("transports") : nullptr;
      if (listed == nullptr || !listed->is_array()) continue;
      for (const Value& t : listed->as_array()) {
        if (t.is_text()) out.push_back(t.as_text());
      }
    }
    return out;
  }
};

TEST(TwoHomesOnOneHost, TheSecondCoreTakesFreePortsAndAContactRequestArrives) {
  if (auto why = enter_private_network()) GTEST_SKIP() << *why;
  std::string tmpl = "/tmp/velk-two-homes-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl.data());

  Home ann_home(root / "ann");
  ASSERT_TRUE(ann_home.backend.running()) << ann_home.backend.log();
  ASSERT_EQ(ann_home.port(), kCoreListenPort) << ann_home.backend.log();
  // Her core holds both ports before the second Velk starts.
  Home bob_home(root / "bob");
  ASSERT_TRUE(bob_home.backend.running()) << bob_home.backend.log();
  const std::int64_t bob_port = bob_home.port();
  ASSERT_GT(bob_port, 0) << bob_home.backend.log();
  EXPECT_NE(bob_port, kCoreListenPort);

  const std::string bob_log = bob_home.backend.log();
  EXPECT_EQ(count_of(bob_log, "[velk] ports in use by another program or another user's Velk;"), 1u) << bob_log;
  EXPECT_NE(bob_log.find("TCP 38001 -> " + std::to_string(bob_port) + ", UDP 6882 (DHT) -> "), std::string::npos)
      << bob_log;
  EXPECT_EQ(count_of(ann_home.backend.log(), "[velk] ports in use"), 0u);

  const auto ann = ann_home.create_identity("Ann");
  const auto bob = bob_home.create_identity("Bob");
  const std::string bob_address = "velk://" + own_address() + ":" + std::to_string(bob_port);
  std::vector<std::string> listed;
  ASSERT_TRUE(eventually([&] {
    listed = bob_home.transports(bob);
    return std::find(listed.begin(), listed.end(), bob_address) != listed.end();
  })) << "Bob's invite does not carry " << bob_address;
  EXPECT_TRUE(eventually([&] {
    const auto ann_listed = ann_home.transports(ann);
    return std::find(ann_listed.begin(), ann_listed.end(), "velk://" + own_address() + ":38001") != ann_listed.end();
  }));

  // Ann adds Bob from his invite: the request reaches his core at the port
  // the invite names.
  Answer sent = ann_home.backend.core("identity.contact.request.send",
                                      Value::array({Value::bytes(ann), bob_home.invite_certificate(bob)}));
  ASSERT_TRUE(sent.ok) << sent.code << " " << sent.msg << ann_home.backend.log();
  EXPECT_TRUE(eventually([&] { return mentions(bob_home.backend.core("identity.contact.request.list").data, ann); }))
      << bob_home.backend.log() << ann_home.backend.log();

  std::error_code ignored;
  if (!::testing::Test::HasFailure()) fs::remove_all(root, ignored);
}

}  // namespace
}  // namespace velk::dashboard::testing
