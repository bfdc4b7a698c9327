// What an app granted one identity may reach, pin and see is one set: the
// identity itself and those of its contacts that the app's contact settings
// show. A contact's own contacts are never shown through it, apps of two
// local identities meet only when those are contacts, and nothing of a
// grant or an app is left once it is withdrawn.
#include <algorithm>
#include <set>

#include "identity_ops_fixture.h"

namespace velk_test {
namespace identity_test {
namespace {

bytes contact_doc(uint8_t fill, const std::string& name) {
  return cb::map({{"uid", cb::blob(32, fill)},
                  {"name", cb::text(name)},
                  {"signers", cb::array({cb::map({{"pubkey", cb::blob(32, static_cast<uint8_t>(fill + 1))}})})}});
}

// The byte strings listed at `path` of a reply, each at `path`.i`field`.
std::set<bytes> uids_at(const bytes& frame, const std::string& path, const std::string& field = "") {
  std::set<bytes> out;
  for (int i = 0;; ++i) {
    bytes uid = bytes_at(frame, (path + "." + std::to_string(i) + field).c_str());
    if (uid.empty()) return out;
    out.insert(uid);
  }
}

bool contains(const bytes& haystack, const bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class granted_app : public identity_ops {
 protected:
  void SetUp() override {
    identity_ops::SetUp();
    ann = create("Ann");
    xena = create("Xena");
    for (auto [fill, name] : {std::pair<uint8_t, const char*>{0x61, "Lou"}, {0x63, "Max"}, {0x65, "Zed"}}) {
      admin->call("identity.contact.import", cb::array({cb::blob(contact_doc(fill, name))}));
    }
    befriend(ann, lou);
    befriend(ann, max);
    befriend(xena, zed);
  }

  void befriend(const bytes& luid, const bytes& ruid) {
    ASSERT_TRUE(ack_true(admin->call("identity.contact.add", cb::array({cb::blob(luid), cb::blob(ruid)}))));
  }

  // At most one contact listed is all these tests need.
  bytes set_contacts(const bytes& wsid, const bytes& uid, const std::string& mode, const std::vector<bytes>& listed) {
    bytes contacts = listed.empty() ? cb::array({}) : cb::array({cb::blob(listed.front())});
    return admin->call("app.setContacts", cb::array({cb::blob(wsid), cb::blob(uid),
                                                     cb::map({{"mode", cb::text(mode)}, {"contacts", contacts}})}));
  }

  // A plain app of protocol "notes" holding `uid` with contact mode "all",
  // announced ready.
  std::unique_ptr<app_client> granted(const std::string& name, const bytes& uid, bytes* wsid) {
    auto client = plain(name, wsid);
    admin->call("app.grantIdentity", cb::array({cb::blob(*wsid), cb::blob(uid)}));
    set_contacts(*wsid, uid, "all", {});
    client->send_frame(cb::map({{"ready", cb::boolean(true)}}));
    return client;
  }

  bytes pin(app_client& app, const bytes& luid, const bytes& ruid) {
    return app.call("peer.pin", cb::array({cb::blob(luid), cb::blob(ruid), cb::blob(host_id), cb::text("always")}));
  }

  // The "peer" pushes that reach `app` until one names `until`, or the
  // time is up.
  std::vector<bytes> peers_until(app_client& app, const bytes& until) {
    std::vector<bytes> seen;
    while (auto push = app.next_push(10000)) {
      if (text_at(*push, "type") != "peer") continue;
      seen.push_back(*push);
      if (bytes_at(*push, "peer.rsid") == until) break;
    }
    return seen;
  }

  struct request_seen {
    bytes app_id;
    std::string type;
    bytes uid;
    bool operator==(const request_seen&) const = default;
  };
  // The owner's list of admin requests: who asked, what, for which uid.
  std::vector<request_seen> requests() {
    bytes listed = admin->call("admin.requests");
    std::vector<request_seen> out;
    for (int i = 0; !bytes_at(listed, ("data." + std::to_string(i) + ".appId").c_str()).empty(); ++i) {
      const std::string at = "data." + std::to_string(i);
      out.push_back({bytes_at(listed, (at + ".appId").c_str()), text_at(listed, (at + ".requestType").c_str()),
                     bytes_at(listed, (at + ".access.uid").c_str())});
    }
    return out;
  }

  bytes ann, xena;
  const bytes lou = bytes(32, 0x61), max = bytes(32, 0x63), zed = bytes(32, 0x65);
};

// Ann's contacts are Lou, Max and Xena (another identity of this device,
// whose own contact is Zed). Each setting shows one set, and that set is
// what the app lists, gets, and may pin; Xena is shown as a contact is,
// never with her own contacts.
TEST_F(granted_app, ContactSettingsBoundWhatTheAppSeesAndPins) {
  befriend(ann, xena);
  bytes wsid;
  auto app = granted("notes", ann, &wsid);
  struct row {
    const char* mode;
    std::vector<bytes> listed;
    std::set<bytes> shown;
  };
  const row rows[] = {
      {"none", {}, {}},
      {"all", {}, {lou, max, xena}},
      {"allow", {lou}, {lou}},
      {"deny", {max}, {lou, xena}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode);
    ASSERT_TRUE(ack_true(set_contacts(wsid, ann, r.mode, r.listed)));
    bytes own = app->call("identity.get", cb::array({cb::blob(ann)}));
    EXPECT_EQ(uids_at(own, "data.contacts"), r.shown) << diag(own);

    bytes list = app->call("identity.list");
    std::set<bytes> listed = uids_at(list, "data", ".uid");
    std::set<bytes> expected = r.shown;
    expected.insert(ann);
    EXPECT_EQ(listed, expected) << diag(list);
    EXPECT_EQ(bytes_at(list, "data.0.uid"), ann);
    EXPECT_EQ(uids_at(list, "data.0.contacts"), r.shown) << diag(list);
    EXPECT_FALSE(contains(list, zed)) << diag(list);

    for (const bytes& uid : {lou, max, xena}) {
      const bool shown = r.shown.count(uid) > 0;
      bytes got = app->call("identity.get", cb::array({cb::blob(uid)}));
      bytes pinned = pin(*app, ann, uid);
      if (shown) {
        EXPECT_EQ(bytes_at(got, "data.uid"), uid) << diag(got);
        EXPECT_TRUE(uids_at(got, "data.contacts").empty()) << diag(got);
        EXPECT_NE(diag(got).find("\"privkey\": false"), std::string::npos) << diag(got);
        EXPECT_TRUE(ack_true(pinned)) << diag(pinned);
        app->call("peer.unpin", cb::array({cb::blob(ann), cb::blob(uid), cb::blob(host_id)}));
      } else {
        EXPECT_TRUE(is_error(got, 403, "Identity not granted")) << diag(got);
        EXPECT_TRUE(is_error(pinned, 400, "ruid must be a contact of luid or same identity")) << diag(pinned);
      }
    }
  }
  // Pinning Ann's own other devices needs only the grant.
  EXPECT_TRUE(ack_true(pin(*app, ann, ann)));
}

// Apps of Ann and of Xena, both with contact mode "all", are not introduced
// while the two identities are not contacts, and frames between them go
// nowhere; once the identities are contacts of each other they meet.
TEST_F(granted_app, AppsOfTwoLocalIdentitiesMeetOnlyAsContacts) {
  bytes w_ann, w_xena, w_late;
  auto of_ann = granted("ann-notes", ann, &w_ann);
  auto of_xena = granted("xena-notes", xena, &w_xena);
  // An app of Ann that comes later: every push about Xena's app would have
  // reached Ann's app before the one about it.
  auto late = granted("ann-late", ann, &w_late);
  for (const bytes& push : peers_until(*of_ann, w_late)) {
    EXPECT_NE(bytes_at(push, "peer.rsid"), w_xena) << diag(push);
  }
  auto send = [&](const bytes& ruid, const bytes& rsid, const bytes& payload) {
    bytes peer = cb::map({{"luid", cb::blob(ann)},
                          {"ruid", cb::blob(ruid)},
                          {"rhid", cb::blob(host_id)},
                          {"rsid", cb::blob(rsid)},
                          {"protocol", cb::text("notes")}});
    return of_ann->call("peer.send", cb::array({peer, cb::blob(payload)}));
  };
  // Xena is no peer of Ann's app: refused as any peer out of reach is.
  EXPECT_TRUE(is_error(send(xena, w_xena, bytes{1}), 311, "No connection."));
  send(ann, w_late, bytes{2});
  auto control = next_frame(*late, 10000);
  ASSERT_TRUE(control.has_value()) << core.log();
  EXPECT_EQ(bytes_at(*control, "data"), bytes{2});
  EXPECT_FALSE(next_frame(*of_xena, 300).has_value());

  befriend(ann, xena);
  befriend(xena, ann);
  set_contacts(w_ann, ann, "all", {});
  bool met = false;
  for (const bytes& push : peers_until(*of_ann, w_xena)) {
    met = bytes_at(push, "peer.rsid") == w_xena && bytes_at(push, "peer.ruid") == xena;
  }
  EXPECT_TRUE(met) << core.log();
  send(xena, w_xena, bytes{3});
  auto frame = next_frame(*of_xena, 10000);
  ASSERT_TRUE(frame.has_value()) << core.log();
  EXPECT_EQ(bytes_at(*frame, "data"), bytes{3});
  EXPECT_EQ(bytes_at(*frame, "peer.luid"), xena);

  // Xena withdrawn from her app: Ann's app is told it is gone.
  admin->call("app.revokeIdentity", cb::array({cb::blob(w_xena), cb::blob(xena)}));
  bool gone = false;
  while (auto push = of_ann->next_push(10000)) {
    gone = text_at(*push, "type") == "peer" && bytes_at(*push, "peer.rsid") == w_xena &&
           diag(*push).find("\"online\": false") != std::string::npos;
    if (gone) break;
  }
  EXPECT_TRUE(gone) << core.log();

  // Xena hidden by the settings of Ann's app is no peer of it either.
  admin->call("app.grantIdentity", cb::array({cb::blob(w_xena), cb::blob(xena)}));
  set_contacts(w_xena, xena, "all", {});
  set_contacts(w_ann, ann, "deny", {xena});
  EXPECT_TRUE(is_error(send(xena, w_xena, bytes{4}), 311, "No connection."));
  send(ann, w_late, bytes{5});
  ASSERT_TRUE(next_frame(*late, 10000).has_value()) << core.log();
  EXPECT_FALSE(next_frame(*of_xena, 300).has_value());
}

// Withdrawing Ann from the app takes its pins, settings and requests for
// Ann with it, in the file too; removing the app takes all of it.
TEST_F(granted_app, NothingOfAGrantOrAnAppOutlivesIt) {
  bytes wsid, other_wsid;
  auto app = granted("notes", ann, &wsid);
  admin->call("app.grantIdentity", cb::array({cb::blob(wsid), cb::blob(xena)}));
  set_contacts(wsid, ann, "allow", {lou});
  ASSERT_TRUE(ack_true(pin(*app, ann, lou)));
  ASSERT_TRUE(ack_true(pin(*app, xena, xena)));
  app->call("admin.request", cb::array({cb::text("identity.contact"), cb::map({{"uid", cb::blob(ann)}})}));
  app->call("admin.request", cb::array({cb::text("identity.manage"), cb::map({{"uid", cb::blob(xena)}})}));
  auto other = granted("other", ann, &other_wsid);
  other->call("admin.request", cb::array({cb::text("identity.contact"), cb::map({{"uid", cb::blob(ann)}})}));

  ASSERT_TRUE(ack_true(admin->call("app.revokeIdentity", cb::array({cb::blob(wsid), cb::blob(ann)}))));
  bytes pins = app->call("peer.pins");
  EXPECT_FALSE(contains(pins, lou)) << diag(pins);
  EXPECT_TRUE(contains(pins, xena)) << diag(pins);
  const std::vector<request_seen> kept_after_revoke = {{wsid, "identity.manage", xena}, {other_wsid, "identity.contact", ann}};
  EXPECT_EQ(requests(), kept_after_revoke);
  EXPECT_FALSE(contains(file("velk_apps.db"), lou));
  // Granted again, Ann starts with no settings.
  admin->call("app.grantIdentity", cb::array({cb::blob(wsid), cb::blob(ann)}));
  bytes settings = admin->call("app.getContacts", cb::array({cb::blob(wsid), cb::blob(ann)}));
  EXPECT_EQ(text_at(settings, "data.mode"), "none") << diag(settings);

  ASSERT_TRUE(ack_true(admin->call("app.remove", cb::array({cb::blob(wsid)}))));
  const std::vector<request_seen> kept_after_remove = {{other_wsid, "identity.contact", ann}};
  EXPECT_EQ(requests(), kept_after_remove);
  EXPECT_FALSE(contains(file("velk_apps.db"), wsid));
  EXPECT_TRUE(contains(file("velk_apps.db"), other_wsid));
}

// Removing Ann takes her from every app that held her: grants, settings,
// pins and waiting requests, in the file too, so that an identity of the
// same uid joined later starts with no app holding it.
TEST_F(granted_app, RemovingAnIdentityTakesEveryAppsGrantOfIt) {
  bytes w_one, w_two;
  auto one = granted("one", ann, &w_one);
  auto two = granted("two", ann, &w_two);
  admin->call("app.grantIdentity", cb::array({cb::blob(w_two), cb::blob(xena)}));
  set_contacts(w_one, ann, "allow", {lou});
  ASSERT_TRUE(ack_true(pin(*one, ann, ann)));
  ASSERT_TRUE(ack_true(pin(*two, xena, xena)));
  one->call("admin.request", cb::array({cb::text("identity.contact"), cb::map({{"uid", cb::blob(ann)}})}));
  two->call("admin.request", cb::array({cb::text("identity.manage"), cb::map({{"uid", cb::blob(xena)}})}));

  ASSERT_TRUE(ack_true(admin->call("identity.remove", cb::array({cb::blob(ann)}))));
  const std::vector<request_seen> kept = {{w_two, "identity.manage", xena}};
  EXPECT_EQ(requests(), kept);
  EXPECT_FALSE(contains(file("velk_apps.db"), ann));
  EXPECT_TRUE(contains(file("velk_apps.db"), xena));
  for (const bytes& w : {w_one, w_two}) {
    bytes settings = admin->call("app.getContacts", cb::array({cb::blob(w), cb::blob(ann)}));
    EXPECT_EQ(int_at(settings, "data.code"), 400) << diag(settings);
  }
}

}  // namespace
}  // namespace identity_test
}  // namespace velk_test
