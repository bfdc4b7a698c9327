// Contacts, requests and join windows between the scripted core and the
// store: what the mirror adds, what the pushes carry back, and that a
// decision or a window is applied once and settles.
#include "mirror_fixture.h"
#include "velk/document/store_ops/edit.h"

namespace velk::dashboard::testing {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000;
const Bytes kAnn(32, 0xA1), kBob(32, 0xB0), kCid(32, 0xC1), kPubkey(32, 0x5C);

cbor::Value core_request(const Bytes& ruid, const char* kind, const char* status, std::int64_t created) {
  return map({{"luid", b(kAnn)}, {"ruid", b(ruid)}, {"name", t("Bob")}, {"kind", t(kind)}, {"status", t(status)},
              {"created", cbor::Value::integer(created)}, {"fingerprint", t("ab-cd")},
              {"signers", cbor::Value::array({map({{"pubkey", b(kPubkey)}})})}});
}

const cbor::Value* field(const cbor::Value& doc, const char* key) { return cbor_map_get(doc, key); }

struct RequestFixture : MirrorFixture {
  void SetUp() override {
    MirrorFixture::SetUp();
    core.add(kAnn, true, "Ann");
    env.clock = [] { return kNow; };
  }
  void decide(const cbor::Value& match_status, const char* status, std::uint64_t decided = now_millis()) {
    for (auto& [hash, doc] : read_requests(rendered)) {
      const cbor::Value* now = field(doc, "status");
      if (now == nullptr || *now != match_status) continue;
      document::Update update;
      update.set["status"] = t(status);
      update.set["decided"] = cbor::Value::integer(decided);
      document::EditFilter filter{document::FilterPredicate::eq("hash", b(hash))};
      ASSERT_TRUE(document::edit(*store, std::move(filter), update, kAnn, std::nullopt).ok());
      return;
    }
    FAIL() << "no request to decide";
  }
  Bytes open_window(const char* code, std::uint64_t opened, std::uint64_t expires = kNow + 600) {
    return add("request", map({{"uid", b(kAnn)}, {"kind", t("joinWindow")}, {"code", t(code)},
                               {"expires", cbor::Value::integer(expires)}, {"closed", cbor::Value::boolean(false)},
                               {"opened", cbor::Value::integer(opened)}}), kAnn);
  }
  bool closed(const Bytes& hash) {
    for (auto& [h, doc] : read_requests(rendered)) {
      if (h == hash) return *field(doc, "closed") == cbor::Value::boolean(true);
    }
    return false;
  }
};

TEST_F(RequestFixture, ContactsAndPendingRequestsGetOneDocumentEach) {
  core.identities[0].contacts = {kBob};
  core.add(kCid, false, "Cid");
  core.identities.back().contacts = {kBob};  // not ours: no document
  core.requests = {core_request(kCid, "contact", "pending", 5), core_request(kBob, "join", "pending", 6),
                   core_request(Bytes(32, 0xD0), "contact", "declined", 7)};
  // Only the run that adds a contact says so: it is what asks the core to
  // link to the new contact at once.
  EXPECT_TRUE(mirror_contacts(env));
  mirror_requests(env);
  EXPECT_FALSE(mirror_contacts(env));
  mirror_requests(env);
  auto contacts = read_contacts(rendered, kAnn);
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(*field(contacts[0], "contactUid"), t(hex_encode(kBob)));
  EXPECT_TRUE(read_contacts(rendered, kCid).empty());

  auto docs = requests();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(*field(docs[0], "kind"), t("contactRequest"));
  EXPECT_EQ(*field(docs[1], "kind"), t("joinRequest"));
  EXPECT_EQ(*field(docs[0], "status"), t("pending"));
  EXPECT_EQ(*field(docs[0], "fingerprint"), t("ab-cd"));
  EXPECT_NE(field(docs[1], "signers"), nullptr);
}

// The link a contact request used closes once it is decided; a pass that
// meets a new contact asks the core to link now, after the push listed the
// contact's identity among the roots to pull, and only that once.
TEST_F(RequestFixture, APassThatMeetsANewContactAsksTheCoreToLinkOnce) {
  core.identities[0].contacts = {kBob};
  core.add(kBob, false, "Bob");
  CoreMirror mirror;
  mirror.pass(env);
  EXPECT_EQ(core.count("connection.check"), 1);
  EXPECT_EQ(core.calls.back(), "connection.check");
  auto roots = read_pull_roots(rendered, kAnn);
  ASSERT_TRUE(roots.has_value());
  EXPECT_TRUE(roots->second.contains(hex_encode(kBob)));
  mirror.pass(env);
  EXPECT_EQ(core.count("connection.check"), 1);
}

// A decline reaches the core once, for the request it was made on; the same
// sender's next request is a new pending one that the old decline leaves be.
TEST_F(RequestFixture, ADeclineIsAppliedOnceAndANewRequestIsPendingAgain) {
  core.requests = {core_request(kBob, "contact", "pending", 5)};
  mirror_requests(env);
  decide(t("pending"), "declined");
  push_join_window(env);
  push_join_window(env);
  EXPECT_EQ(core.count("identity.contact.request.decline"), 1);
  EXPECT_EQ(*field(core.requests[0], "status"), t("declined"));
  mirror_requests(env);
  EXPECT_EQ(requests().size(), 1u);  // a declined core request is not mirrored

  // The core forgot the old request and Bob asked again.
  core.requests = {core_request(kBob, "contact", "pending", 90)};
  mirror_requests(env);
  mirror_requests(env);
  auto docs = requests();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(*field(docs[1], "status"), t("pending"));
  push_join_window(env);
  EXPECT_EQ(core.count("identity.contact.request.decline"), 1);
  EXPECT_EQ(*field(core.requests[0], "status"), t("pending"));
}

TEST_F(RequestFixture, AnAcceptedContactRequestIsImportedAndAddedUntilTheCoreListsIt) {
  add("request", map({{"uid", b(kAnn)}, {"kind", t("contactRequest")}, {"ruid", b(kBob)}, {"status", t("accepted")},
                      {"cert", b(Bytes{1, 2, 3})}}), kAnn);
  push_join_window(env);
  push_join_window(env);
  EXPECT_EQ(core.count("identity.contact.import"), 1);
  EXPECT_EQ(core.count("identity.contact.add"), 1);
  EXPECT_EQ(core.identities[0].contacts, std::vector<Bytes>{kBob});
}

// Two devices each opened a window before seeing the other's: the newer one
// is applied on both and the older is closed, so they settle.
TEST_F(RequestFixture, OfTwoOpenWindowsOnlyTheNewestIsApplied) {
  const Bytes older = open_window("111111", 1000);
  const Bytes newer = open_window("222222", 2000);
  push_join_window(env);
  EXPECT_TRUE(closed(older));
  EXPECT_FALSE(closed(newer));
  EXPECT_EQ(core.identities[0].join_code, "222222");
  const auto calls = core.calls.size();
  push_join_window(env);
  push_join_window(env);
  EXPECT_EQ(core.count("identity.join.enable"), 1);
  EXPECT_EQ(core.count("identity.join.disable"), 0);
  EXPECT_EQ(core.calls.size(), calls + 2);  // identity.list, twice
}

TEST_F(RequestFixture, WindowEdgesFollowTheDocument) {
  struct Case {
    const char* what;
    std::int64_t expires_in;
    bool closed;
    const char* core_code;  // nullptr: the core's window is off
    const char* enabled;  // the code enabled, nullptr: none
    bool disabled;
  };
  const Case cases[] = {
      {"five seconds left counts as ended", 5, false, "123456", nullptr, true},
      {"six seconds left is re-enabled", 6, false, "999999", "123456", false},
      {"the core already has it", 600, false, "123456", nullptr, false},
      {"a closed window with another code leaves the core be", 600, true, "999999", nullptr, false},
      {"a closed window with the core's code turns it off", 600, true, "123456", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto& ann = core.identities[0];
    ann.join_mode = c.core_code != nullptr;
    ann.join_code = c.core_code ? c.core_code : "";
    const Bytes w = open_window("123456", 1000, kNow + c.expires_in);
    if (c.closed) {
      document::Update update;
      update.set["closed"] = cbor::Value::boolean(true);
      ASSERT_TRUE(document::edit(*store, {document::FilterPredicate::eq("hash", b(w))}, update, kAnn, std::nullopt).ok());
    }
    push_join_window(env);
    EXPECT_EQ(core.count("identity.join.enable"), c.enabled ? 1 : 0);
    if (c.enabled) {
      EXPECT_EQ(ann.join_code, c.enabled);
    }
    EXPECT_EQ(core.count("identity.join.disable"), c.disabled ? 1 : 0);
  }
}

TEST_F(RequestFixture, AnAcceptedJoinAddsItsSignersAndClosesTheWindowsOpenAtTheDecision) {
  const Bytes before = open_window("111111", 1000);
  core.requests = {core_request(kBob, "join", "pending", 5)};
  mirror_requests(env);
  decide(t("pending"), "accepted", 1500);
  const Bytes after = open_window("222222", 2000);
  push_join_window(env);
  EXPECT_EQ(core.count("identity.signer.add"), 1);
  EXPECT_TRUE(closed(before));
  EXPECT_FALSE(closed(after));
  EXPECT_EQ(core.identities[0].join_code, "222222");
}

TEST_F(RequestFixture, SignersAndContactsOfTheDocumentsReachTheCore) {
  const Bytes uid = add_identity(map({{"signers", cbor::Value::array({listing_of(kPubkey, "k")})}}));
  core.identities[0].uid = uid;
  // Bob's identity document came in through sync; the core never heard of him.
  const Bytes bob = add_identity(map({{"name", t("Bob")},
                                      {"signers", cbor::Value::array({listing_of(kPubkey, "k")})},
                                      {"hosts", cbor::Value::array({map({{"hostId", b(Bytes(32, 0x0B))}, {"transports", cbor::Value::array({t("velk://127.0.0.1:7")})}})})}}));
  add("contact", map({{"uid", b(uid)}, {"contactUid", t(hex_encode(bob))}, {"name", t("Bobby")}}), uid);
  // A contact without a usable identity document is neither imported nor added.
  add("contact", map({{"uid", b(uid)}, {"contactUid", b(kCid)}}), uid);

  push_signers(env);
  push_signers(env);
  EXPECT_EQ(core.count("identity.signer.add"), 1);  // then the core knows it
  EXPECT_EQ(core.count("connection.check"), 1);

  push_contacts(env);
  EXPECT_EQ(core.count("identity.contact.import"), 1);
  EXPECT_EQ(core.count("identity.contact.add"), 1);
  EXPECT_EQ(core.identities[0].contacts, std::vector<Bytes>{bob});
  EXPECT_EQ(core.count("connection.check"), 2);
  // Both contacts' identity documents are pulled for.
  auto roots = read_pull_roots(rendered, uid);
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->second, (std::set<std::string>{hex_encode(bob), hex_encode(kCid)}));
}

}  // namespace
}  // namespace velk::dashboard::testing
