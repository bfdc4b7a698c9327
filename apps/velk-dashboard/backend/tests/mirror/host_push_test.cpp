// The host push against a scripted core that keeps hosts as the real core
// does (four transports, one entry per id; a name that is empty or does not
// fit leaves the stored name as it was).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "mirror_fixture.h"
#include "rendered_fixture.h"
#include "velk/dashboard/core_call.h"
#include "velk/dashboard/host_push.h"
#include "velk/dashboard/identity_views.h"

namespace velk::dashboard::testing {
namespace {

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

// Builds one host entry in the shape both sides use. No name (nullopt) leaves the key out, while
// "" writes an empty name; an empty transports list leaves that key out too. The id must be valid
// hex, as the decoded value is used unchecked.
cbor::Value host(const std::string& id, std::optional<std::string> name, std::vector<std::string> transports = {},
                 bool is_public = false) {
  cbor::Map m{{t("hostId"), cbor::Value::bytes(*hex_decode(id))}};
  if (name) m.emplace_back(t("name"), t(*name));
  m.emplace_back(t("public"), cbor::Value::boolean(is_public));
  if (!transports.empty()) {
    cbor::Array a;
    for (auto& s : transports) a.push_back(t(s));
    m.emplace_back(t("transports"), cbor::Value::array(a));
  }
  return cbor::Value::map(m);
}

// Each case gives the planner the document's hosts, the core's hosts and the ids the document has
// dropped. A difference the core could not store must not count as one, or every later push would
// find it again and send it again.
TEST(HostPushPlanTest, ComparesAsTheCoreKeepsHosts) {
  const std::string long_name(50, 'n');
  const std::string long_transport = "tcp://" + std::string(60, '1');
  struct Case {
    const char* what;
    cbor::Array document;
    cbor::Array core;
    std::set<std::string> dropped;
    bool needed;
    std::size_t sent;
  };
  // `sent` is the length of the planned list, also when no push is needed. The list replaces the
  // core's whole, so a joined host must be in it to survive: document {A} and core {A, B} plan 2
  // entries, but only 1 once B counts as dropped. In the transports case the second text, 66 bytes
  // long, matches the core's empty one and the fifth has no place, so nothing differs.
  const Case cases[] = {
      {"a 50-byte name the core kept empty", {host(kA, long_name)}, {host(kA, "")}, {}, false, 1},
      {"a 50-byte name over an old core name: the core keeps the old", {host(kA, long_name)}, {host(kA, "old")}, {},
       false, 1},
      {"a 50-byte name over an old core name, with a new public flag", {host(kA, long_name, {}, true)},
       {host(kA, "old")}, {}, true, 1},
      {"a repeated id: the later entry counts", {host(kA, "x"), host(kA, "y")}, {host(kA, "y")}, {}, false, 1},
      {"five transports, one too long",
       {host(kA, "x", {"a", long_transport, "c", "d", "e"})}, {host(kA, "x", {"a", "", "c", "d"})}, {}, false, 1},
      {"a core host the document never had stays", {host(kA, "x")}, {host(kA, "x"), host(kB, "joined")}, {}, false, 2},
      {"a core host the document dropped goes", {host(kA, "x")}, {host(kA, "x"), host(kB, "old")}, {kB}, true, 1},
      {"a new document host", {host(kA, "x"), host(kC, "new")}, {host(kA, "x")}, {}, true, 2},
  };
  for (const Case& c : cases) {
    HostPlan plan = plan_host_push(c.document, c.core, std::nullopt, c.dropped);
    EXPECT_EQ(plan.needed, c.needed) << c.what;
    EXPECT_EQ(plan.hosts.size(), c.sent) << c.what;
  }
}

// identity.list / host.get / identity.get / identity.update over one identity.
struct HostKeepingCore {
  Bytes uid = Bytes(32, 0x11);
  cbor::Array hosts;
  int updates = 0;

  // Answers the four ops a push may use and fails on any other, so a push that starts to ask for
  // something else gets an error here.
  Result<cbor::Value, std::string> operator()(const std::string& op, cbor::Value args) {
    if (op == "identity.list") {
      return cbor::Value::array({cbor::Value::map({{t("uid"), cbor::Value::bytes(uid)},
                                                   {t("privkey"), cbor::Value::boolean(true)}})});
    }
    if (op == "host.get") return cbor::Value::map({{t("hid"), cbor::Value::bytes(Bytes(32, 0xEE))}});
    if (op == "identity.get") return cbor::Value::map({{t("hosts"), cbor::Value::array(hosts)}});
    if (op == "identity.update") {
      ++updates;
      // The new list replaces the old one whole, so a host left out of the update is gone. The old
      // entries are set aside first because their names may still be needed below.
      cbor::Array old = std::move(hosts);
      hosts.clear();
      for (const cbor::Value& h : cbor_map_get(args.as_array()[1], "hosts")->as_array()) {
        // A name that is empty or does not fit leaves the stored one.
        std::string name;
        if (const cbor::Value* v = cbor_map_get(h, "name"); v != nullptr && v->as_text().size() <= kCoreNameMax) {
          name = v->as_text();
        }
        // Only an empty `name` is looked up among the old entries: "old" stays when 50 bytes
        // arrive, and a host not listed before ends up with "".
        for (const cbor::Value& o : old) {
          if (name.empty() && *cbor_map_get(o, "hostId") == *cbor_map_get(h, "hostId")) {
            name = cbor_map_get(o, "name")->as_text();
          }
        }
        cbor::Map kept;
        for (const auto& [k, v] : h.as_map()) {
          if (k.as_text() != "name") kept.emplace_back(k, v);
        }
        // The name is written even when empty, because the lookup above reads it from each old
        // entry without checking that it is there.
        kept.emplace_back(t("name"), t(name));
        hosts.push_back(cbor::Value::map(kept));
      }
      return cbor::Value::null();
    }
    return err(std::string("unexpected ") + op);
  }
};

// Writes the row straight into the rendered database, with no store involved; a later call for the
// same uid takes the place of the earlier document. The JSON stands inside a quoted SQL text, so
// it must hold no single quote.
void store_identity(const RenderedDb& db, const Bytes& uid, const std::string& hosts_json) {
  exec(db, "INSERT OR REPLACE INTO identity(hash, content) VALUES (x'" + hex_encode(uid) +
               "', '{\"_type\":\"identity\",\"hosts\":" + hosts_json + "}')");
}

// The id is put in as hex under "__buf". Nothing is escaped, so a name with a quote or a backslash
// would break the JSON.
std::string host_json(const std::string& id, const std::string& name) {
  return "{\"hostId\":{\"__buf\":\"" + id + "\"},\"name\":\"" + name + "\",\"public\":false}";
}

TEST(HostPusherTest, LongNameConvergesAfterOneUpdateAndDroppedHostsGo) {
  RenderedDb db = open_test_rendered();
  HostKeepingCore core;
  core.hosts = {host(kA, "old"), host(kB, "joined")};
  CoreCall call = [&](const std::string& op, cbor::Value args) { return core(op, std::move(args)); };
  HostPusher pusher;

  // A name too long for the core never reaches it: nothing to send, ever.
  store_identity(db, core.uid, "[" + host_json(kA, std::string(50, 'n')) + "]");
  // The second run would show an update that repeats itself.
  pusher.run(call, db);
  pusher.run(call, db);
  EXPECT_EQ(core.updates, 0);
  // A name that fits is sent once; the joined host survives it.
  store_identity(db, core.uid, "[" + host_json(kA, "laptop") + "]");
  pusher.run(call, db);
  pusher.run(call, db);
  EXPECT_EQ(core.updates, 1);
  ASSERT_EQ(core.hosts.size(), 2u);
  EXPECT_EQ(*cbor_map_get(core.hosts[0], "name"), t("laptop"));
  // Then a long one again: the core keeps "laptop", and nothing is sent.
  store_identity(db, core.uid, "[" + host_json(kA, std::string(50, 'n')) + "]");
  pusher.run(call, db);
  pusher.run(call, db);
  EXPECT_EQ(core.updates, 1);

  // The document gains B, then drops it: the next push removes it.
  store_identity(db, core.uid, "[" + host_json(kA, "") + "," + host_json(kB, "joined") + "]");
  // A's empty name leaves "laptop" in the core and B is equal on both sides, so nothing is sent.
  // The run still matters: after it has seen B in the document, B's absence means a drop and no
  // longer a host that joined at the core.
  pusher.run(call, db);
  EXPECT_EQ(core.updates, 1);
  store_identity(db, core.uid, "[" + host_json(kA, "") + "]");
  pusher.run(call, db);
  EXPECT_EQ(core.updates, 2);
  EXPECT_EQ(core.hosts.size(), 1u);
}

// Holds the first run open while five more requests arrive. They must merge into one follow-up
// run, 2 in all, which is over before the first request returns.
TEST(PushRunnerTest, RequestsDuringARunBecomeOneMoreRun) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  PushRunner runner([&] {
    // Only the first run signals and waits; a second set_value on the same promise would throw.
    if (runs++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  std::thread first([&] { runner.request(); });
  // Without this wait the loop below could make the first request itself and block in the run,
  // with nobody left to release it.
  entered.get_future().wait();
  for (int i = 0; i < 5; ++i) runner.request();  // return at once
  release.set_value();
  first.join();
  EXPECT_EQ(runs.load(), 2);
  // With no run under way the request does the run itself before it returns, hence 3 straight
  // away.
  runner.request();
  EXPECT_EQ(runs.load(), 3);
}

}  // namespace
}  // namespace velk::dashboard::testing
