// The dashboard's sync speaks only with the dashboard of another device of
// the identity (or of a contact). An app on A's core that names the
// dashboard's protocol, approved without admin and granted Ann, is never
// the dashboard's peer: it hears nothing of it, what it sends it is not
// delivered, and the dashboard never pulls from it; while B, joining Ann
// as her second device, still syncs with A's dashboard.
#include <future>

#include "device_join.h"
#include "outside_core_fixture.h"
#include "velk/sdk/app.h"

namespace velk::dashboard::testing {
namespace {

using Sdk = std::unique_ptr<sdk::App>;

cbor::ByteString id_bytes(const sdk::Key32Bytes& id) { return cbor::ByteString(id.begin(), id.end()); }

class DashboardPeers : public TwoBackendsOneOutsideCore {
 protected:
  // An app of the dashboard's protocol on A's core, approved by A's owner
  // (without admin), granted `uid` with contact mode "all".
  Sdk dashboard_protocol_app(const std::string& name, const cbor::ByteString& uid) {
    sdk::ConnectOptions options;
    options.credential = sdk::generate_signing_key();
    options.protocols = {"dashboard"};
    const cbor::ByteString app_id = id_bytes(sdk::app_id_of(options.credential));
    auto login = std::async(std::launch::async, [&, options] {
      return sdk::App::connect_socket(core_->socket().string(), name, options);
    });
    EXPECT_TRUE(eventually([&] { return a_->backend.core("app.approve", Value::array({Value::bytes(app_id)})).ok; }))
        << logs();
    auto app = login.get();
    EXPECT_TRUE(app.ok()) << logs();
    if (!app.ok()) return nullptr;
    EXPECT_TRUE(a_->backend.core("app.grantIdentity", Value::array({Value::bytes(app_id), Value::bytes(uid)})).ok);
    EXPECT_TRUE(a_->backend
                    .core("app.setContacts",
                          Value::array({Value::bytes(app_id), Value::bytes(uid),
                                        Value::map({{Value::text("mode"), Value::text("all")}})}))
                    .ok);
    return std::move(app).value();
  }

  // The wsid of A's dashboard, the admin app of A's core.
  cbor::ByteString dashboard_id() {
    Answer listed = a_->backend.core("app.list");
    for (const Value& app : listed.data.is_array() ? listed.data.as_array() : cbor::Array{}) {
      const Value* admin = app.find("admin");
      const Value* wsid = app.find("wsid");
      if (admin != nullptr && *admin == Value::boolean(true) && wsid != nullptr && wsid->is_bytes()) {
        return wsid->as_bytes();
      }
    }
    return {};
  }

  // The events of `app` until one about `rsid` of `kind` (included), or
  // the time is up.
  static std::vector<sdk::AppEvent> events_until(sdk::App& app, sdk::AppEvent::Kind kind, const cbor::ByteString& rsid) {
    std::vector<sdk::AppEvent> seen;
    while (auto event = app.events().recv_for(std::chrono::seconds(30))) {
      seen.push_back(*event);
      if (event->kind == kind && event->peer.rsid == rsid) break;
    }
    return seen;
  }

  static bool about(const std::vector<sdk::AppEvent>& events, const cbor::ByteString& rsid) {
    return std::any_of(events.begin(), events.end(), [&](const sdk::AppEvent& e) { return e.peer.rsid == rsid; });
  }
};

TEST_F(DashboardPeers, AnAppNamingTheDashboardsProtocolIsNeverItsPeer) {
  const auto ann = a_->create_identity("Ann");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann));
  const cbor::ByteString dashboard = dashboard_id();
  ASSERT_EQ(dashboard.size(), 32u) << logs();
  Sdk rogue = dashboard_protocol_app("rogue", ann);
  ASSERT_TRUE(rogue) << logs();
  // A second such app: the rogue hears of it after it would have heard of
  // the dashboard.
  Sdk other = dashboard_protocol_app("other", ann);
  ASSERT_TRUE(other) << logs();
  const cbor::ByteString other_id = id_bytes(other->app_id());
  auto heard = events_until(*rogue, sdk::AppEvent::Kind::PeerOnline, other_id);
  ASSERT_TRUE(about(heard, other_id)) << logs();
  EXPECT_FALSE(about(heard, dashboard)) << logs();

  // The rogue asks the dashboard for Ann's documents as one of Ann's
  // devices would, then writes to the other app.
  const auto host = a_->backend.core("host.get");
  const Value* hid = at(host.data, "hid");
  ASSERT_TRUE(hid != nullptr && hid->is_bytes());
  auto peer = [&](const cbor::ByteString& rsid) {
    return sdk::PeerAddress{ann, ann, hid->as_bytes(), rsid, "dashboard", true};
  };
  const Value discover = Value::map({{Value::text("op"), Value::text("document.discover")},
                                     {Value::text("args"), Value::array({Value::integer(0)})},
                                     {Value::text("id"), Value::integer(1)}});
  ASSERT_TRUE(rogue->send_to_peer(peer(dashboard), encoded(discover)).ok());
  ASSERT_TRUE(rogue->send_to_peer(peer(other_id), encoded(discover)).ok());
  const auto rogue_id = id_bytes(rogue->app_id());
  auto delivered = events_until(*other, sdk::AppEvent::Kind::PeerFrame, rogue_id);
  ASSERT_TRUE(about(delivered, rogue_id)) << logs();

  // Nothing comes back from the dashboard: no answer, and no request of a
  // pull, which would have started as soon as it took the rogue for a peer.
  std::vector<sdk::AppEvent> later;
  while (auto event = rogue->events().recv_for(std::chrono::seconds(2))) later.push_back(*event);
  EXPECT_FALSE(about(later, dashboard)) << logs();

  // Ann's second device syncs with the dashboard all the same: it pulls
  // Ann's identity document from A.
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann, "Ann", *b_));
}

}  // namespace
}  // namespace velk::dashboard::testing
