// Signal fan-out, the ready announcement, local-service peer pushes and
// writable waiters, against an in-process core.
#include "fake_pool.h"
#include "inprocess_core.h"

namespace velk_test {
namespace {

// Built by a lambda called on the spot, because fill() changes the array and the finished constant
// has to be const. The two identities differ in every byte, so a mix-up shows in any comparison.
const velk_uid kU1 = [] {
  velk_uid u;
  u.fill(0xa1);
  return u;
}();
const velk_uid kU2 = [] {
  velk_uid u;
  u.fill(0xa2);
  return u;
}();
// Stands in for the core's own list of local identities. It ignores the core it is given, so it
// fits as a plain function.
std::vector<velk_uid> two_local_identities(velk_core*) { return {kU1, kU2}; }

class app_signals : public inprocess_core {
 protected:
  // join() expects the status "approved" from every login, which approve_all provides without
  // anyone answering a prompt.
  void SetUp() override {
    inprocess_core::SetUp();
    core->approve_all = 1;
  }
  // The source is set without naming a core, so it would outlast this test's core and leak into
  // the next test unless it is cleared here.
  void TearDown() override {
    velk_core_set_local_uids_source(nullptr);
    inprocess_core::TearDown();
  }

  // signals holds the id of the "signals" request. Signal frames carry it, and a test ends the
  // stream by sending the same id back.
  struct member {
    std::unique_ptr<app_client> client;
    bytes id;
    int32_t signals = 0;
  };

  // Waits for the first "sig" frame before returning, so the subscription is known to be in place
  // before a test sends anything. That first frame is consumed here and does not turn up in
  // received().
  member join(const std::string& name, bool admin, const std::vector<std::string>& protocols = {}) {
    member m;
    m.client = connect(name);
    login_result r = m.client->login(protocols, admin);
    EXPECT_EQ(r.status, "approved");
    m.id = r.app_id;
    m.signals = m.client->send_request("signals");
    EXPECT_TRUE(m.client->await("sig", m.signals, 1000));
    return m;
  }

  // The names of the signals that reach the member within a short wait.
  std::vector<std::string> received(member& m) {
    // Every frame starts a new wait of 100, and the loop ends at the first wait that brings
    // nothing. The call therefore also empties the stream, which tests use to discard earlier
    // signals.
    std::vector<std::string> names;
    while (auto frame = m.client->await("sig", m.signals, 100))
      names.push_back(text_at(*frame, "data.0"));
    return names;
  }

  // Reads until no push arrives for a wait of 100. Pushes of other types are taken off the queue
  // and dropped, so a second call for another type cannot find them.
  std::vector<bytes> pushes(member& m, const char* type) {
    std::vector<bytes> out;
    while (auto frame = m.client->next_push(100)) {
      if (text_at(*frame, "type") == type) out.push_back(*frame);
    }
    return out;
  }
};

// A signal about one local identity reaches the admin apps and the apps
// acting for that identity, not an app acting for another one.
TEST_F(app_signals, ASignalAboutOneIdentityReachesOnlyTheAppsActingForIt) {
  member admin = join("dashboard", true);
  member of_u1 = join("of-u1", false);
  member of_u2 = join("of-u2", false);
  velk_app_grant_identity(core.get(), of_u1.id.data(), kU1.data());
  velk_app_grant_identity(core.get(), of_u2.id.data(), kU2.data());

  // Both signals go out before anyone reads. "about-u1" is sent first, so if it wrongly reached
  // of_u2 it would be seen ahead of "about-u2".
  velk_core_signal_apps_about(core.get(), "about-u1", kU1.data());
  velk_core_signal_apps_about(core.get(), "about-u2", kU2.data());
  // The signals of this test a member hears up to and with `last` (the
  // logins' own signals are passed over).
  auto heard = [](member& m, const std::string& last) {
    std::vector<std::string> names;
    // The empty() test must come first, as back() on an empty vector is undefined. A missing
    // signal ends the loop after the long wait, and the comparison then fails with the names heard
    // so far.
    while (names.empty() || names.back() != last) {
      auto frame = m.client->await("sig", m.signals, 5000);
      if (!frame) break;
      std::string name = text_at(*frame, "data.0");
      if (name.starts_with("about-") || name.starts_with("last-")) names.push_back(name);
    }
    return names;
  };
  EXPECT_EQ(heard(admin, "about-u2"), (std::vector<std::string>{"about-u1", "about-u2"}));
  EXPECT_EQ(heard(of_u2, "about-u2"), (std::vector<std::string>{"about-u2"}));
  // A closing marker for of_u1. It follows "about-u2", so a stray "about-u2" would appear before
  // it, and the test needs no timeout to show that nothing came.
  velk_core_signal_apps_about(core.get(), "last-u1", kU1.data());
  EXPECT_EQ(heard(of_u1, "last-u1"), (std::vector<std::string>{"about-u1", "last-u1"}));
}

TEST_F(app_signals, FanOutReachesOnlyItsAudience) {
  member admin = join("dashboard", true);
  member granted = join("granted", false);
  member bare = join("bare", false);
  velk_app_grant_identity(core.get(), granted.id.data(), kU1.data());
  // The later logins may have signalled the admin. Those names are drained here because the
  // comparisons below are exact.
  received(admin);

  velk_core_signal_admins(core.get(), "connection");
  velk_core_signal_apps(core.get(), "identity");
  // bare holds no identity, so its single "identity" must come from this direct signal. Had the
  // line above reached it too, it would hear the name twice.
  velk_core_signal_app(core.get(), bare.id.data(), "identity");
  EXPECT_EQ(received(admin), (std::vector<std::string>{"connection", "identity"}));
  EXPECT_EQ(received(granted), (std::vector<std::string>{"identity"}));
  EXPECT_EQ(received(bare), (std::vector<std::string>{"identity"}));

  // Cancelling the stream stops the signals.
  admin.client->send_frame(cb::map({{"end", cb::uint(static_cast<uint64_t>(admin.signals))}}));
  // The end of the stream is confirmed by a fin frame carrying the same request id. Waiting for it
  // ensures the core has handled the cancellation before the next signal is sent.
  std::optional<bytes> fin = admin.client->next_push(1000);
  ASSERT_TRUE(fin);
  EXPECT_EQ(diag(*fin), "{\"fin\": " + std::to_string(admin.signals) + "}");
  velk_core_signal_admins(core.get(), "nearby");
  EXPECT_TRUE(received(admin).empty());
}

TEST_F(app_signals, ReadyAnnouncement) {
  member admin = join("dashboard", true);
  member app = join("notes", false);
  received(admin);
  app.client->send_frame(cb::map({{"ready", cb::boolean(true)}}));
  EXPECT_EQ(received(admin), (std::vector<std::string>{"app"}));
  app.client->send_frame(cb::map({{"ready", cb::boolean(false)}}));
  // The app gets no answer to this frame, so there is nothing to await. The core is pumped before
  // the log is checked.
  pump();
  EXPECT_TRUE(log.contains("'ready: false' from service, what does that mean?!"));
  // Not a boolean: an RPC frame without an op.
  app.client->send_frame(cb::map({{"ready", cb::text("yes")}}));
  pump();
  EXPECT_TRUE(log.contains("rpc_server_receive: core-from-app (no op or end)")) << log.str();
  // Neither the false value nor the text value may announce the app to the admin.
  EXPECT_TRUE(received(admin).empty());
}

TEST_F(app_signals, AppsOfOneProtocolAreToldAboutEachOther) {
  velk_core_set_local_uids_source(two_local_identities);
  member a = join("chat-a", false, {"chat"});
  member b = join("chat-b", false, {"chat"});
  member other = join("other", false, {"mail"});
  // All three share kU1, which leaves the protocol as the one difference that keeps the mail app
  // out.
  for (member* m : {&a, &b, &other}) velk_app_grant_identity(core.get(), m->id.data(), kU1.data());

  // Only b announces itself, yet both sides are told: a hears of b, and b hears of a. The rsid in
  // each push is the id of the other app.
  b.client->send_frame(cb::map({{"ready", cb::boolean(true)}}));
  pump();
  std::vector<bytes> to_a = pushes(a, "peer");
  std::vector<bytes> to_b = pushes(b, "peer");
  ASSERT_EQ(to_a.size(), 1u);
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_EQ(bytes_at(to_a[0], "peer.rsid"), b.id);
  EXPECT_EQ(bytes_at(to_b[0], "peer.rsid"), a.id);
  EXPECT_EQ(text_at(to_a[0], "peer.protocol"), "chat");
  EXPECT_EQ(text_at(to_a[0], "peer.type"), "N");
  EXPECT_EQ(bytes_at(to_a[0], "peer.luid"), bytes(kU1.begin(), kU1.end()));
  EXPECT_TRUE(pushes(other, "peer").empty());

  // Two shared identities that are not contacts of each other: they meet
  // on each identity, not across the two, two pushes each.
  velk_app_grant_identity(core.get(), a.id.data(), kU2.data());
  velk_app_grant_identity(core.get(), b.id.data(), kU2.data());
  a.client->send_frame(cb::map({{"ready", cb::boolean(true)}}));
  pump();
  std::vector<bytes> both = pushes(a, "peer");
  // One push for kU1 and one for kU2. Pairing across the identities would add kU1 with kU2 and kU2
  // with kU1, making four.
  ASSERT_EQ(both.size(), 2u);
  for (const bytes& push : both) EXPECT_EQ(bytes_at(push, "peer.luid"), bytes_at(push, "peer.ruid"));
  EXPECT_EQ(pushes(b, "peer").size(), 2u);

  // b leaves: a hears it went offline.
  b.client.reset();
  pump();
  std::vector<bytes> gone = pushes(a, "peer");
  // One offline push for each of the two shared identities.
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_NE(diag(gone[0]).find("\"online\": false"), std::string::npos) << diag(gone[0]);
}

TEST_F(app_signals, WritableWaitersAreServedOnceEach) {
  auto pool = std::make_unique<fake_pool>(1);
  velk_connection_facts facts;
  facts.connected = true;
  // A link to another device of the identity the apps hold.
  facts.luid.fill(1);
  facts.ruid.fill(1);
  facts.rhid.fill(3);
  // conn stays valid after the move below, because moving a unique_ptr hands over the pool without
  // relocating it.
  velk_connection* conn = pool->put(0, facts);
  core->services.pool = std::move(pool);

  member a = join("a", false);
  member b = join("b", false);
  member c = join("c", false);
  for (member* m : {&a, &b, &c}) ASSERT_EQ(velk_app_grant_identity(core.get(), m->id.data(), facts.luid.data()), 0);
  velk_core_signal_writable(core.get(), conn);  // nobody waits: nothing
  // b is left out on purpose: it holds the same identity as the others, so its silence shows that
  // waiting, not access, decides who is told.
  for (member* m : {&a, &c}) {
    velk_core_mark_writable_waiter(core.get(), conn,
                                   velk_app_registry_find(core.get(), m->id.data()));
  }
  velk_core_signal_writable(core.get(), conn);
  velk_core_signal_writable(core.get(), conn);  // bits were cleared
  std::vector<bytes> to_a = pushes(a, "writable");
  ASSERT_EQ(to_a.size(), 1u);
  EXPECT_EQ(bytes_at(to_a[0], "peer.rhid"), bytes(32, 3));
  EXPECT_EQ(pushes(b, "writable").size(), 0u);
  EXPECT_EQ(pushes(c, "writable").size(), 1u);
  velk_core_forget_writable_waiters(conn);
}

}  // namespace
}  // namespace velk_test
