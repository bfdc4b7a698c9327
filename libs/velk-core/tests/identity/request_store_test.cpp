#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "store_fixture.h"
#include "velk/cbor/writer.h"
#include "velk/core/identity/identity_format.h"
#include "velk/core/identity/request_store.h"

namespace {

namespace rf = velk_request_format;

struct FakeLinks : velk_request_links {
  bool busy = false;
  bool dial_ok = true;
  bool live = false;
  std::vector<std::string> dialled;
  std::vector<bool> pushed;
  bool in_flight(const uint8_t*, const uint8_t*) override { return busy; }
  bool dial(const velk_request&, const char* transport) override {
    dialled.push_back(transport);
    return dial_ok;
  }
  bool push_result(const velk_request&, bool accepted) override {
    pushed.push_back(accepted);
    return live;
  }
};

// An exported identity (optionally wrapped as a certificate's "data").
std::vector<uint8_t> exported(uint8_t tag, bool with_signer, const char* transport, int key_fill = -1) {
  std::vector<uint8_t> out;
  velk::cbor::Writer w(out);
  w.begin_map(3 + (transport ? 1 : 0));
  w.text("uid");
  w.bytes(std::vector<uint8_t>(32, tag));
  w.text("name");
  w.text("remote");
  w.text("signers");
  w.begin_array(with_signer ? 1 : 0);
  if (with_signer) {
    w.begin_map(1);
    w.text("pubkey");
    w.bytes(std::vector<uint8_t>(32, static_cast<uint8_t>(key_fill >= 0 ? key_fill : tag + 1)));
  }
  if (transport) {
    w.text("hosts");
    w.begin_array(1);
    w.begin_map(1);
    w.text("transports");
    w.begin_array(1);
    w.text(transport);
  }
  return out;
}

std::vector<uint8_t> cert_of(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  velk::cbor::Writer w(out);
  w.begin_map(1);
  w.text("data");
  w.bytes(data);
  return out;
}

std::vector<uint8_t> meta_of(const char* type) {
  std::vector<uint8_t> out;
  velk::cbor::Writer w(out);
  w.begin_map(2);
  w.text("type");
  w.text(type);
  w.text("code");
  w.text("123456");
  return out;
}

class RequestStoreTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ids = std::make_unique<velk_identity_db>(env());
    reqs = std::make_unique<velk_request_db>(ids.get(), &links);
    velk_identity local = make_identity(1, "me", true);
    std::memcpy(luid, local.uid, 32);
    velk_identity_store(ids.get(), &local);
  }
  velk_request* add(uint8_t direction, uint8_t tag, const char* meta_type = nullptr,
                    bool with_signer = true, int key_fill = -1) {
    std::vector<uint8_t> cert = cert_of(exported(tag, with_signer, "velk://127.0.0.1:7000", key_fill));
    std::vector<uint8_t> meta = meta_type ? meta_of(meta_type) : std::vector<uint8_t>{};
    return velk_request_store(reqs.get(), direction, luid, cert.data(), cert.size(),
                              meta.empty() ? nullptr : meta.data(), meta.size());
  }
  FakeLinks links;
  std::unique_ptr<velk_identity_db> ids;
  std::unique_ptr<velk_request_db> reqs;
  uint8_t luid[32];
};

TEST(RequestDecide, TimingTable) {
  struct Case {
    const char* what;
    uint8_t direction, kind, status;
    uint32_t created_ago, updated_ago;
    velk_request_step step;
  };
  using S = velk_request_step;
  const uint8_t out = kVelkRequestOutgoing, in = kVelkRequestIncoming;
  const uint8_t join = kVelkRequestJoin, contact = kVelkRequestContact;
  const uint8_t pending = kVelkRequestPending, declined = kVelkRequestDeclined;
  const Case cases[] = {
      {"join 601 s old expires", out, join, pending, 601, 0, S::expire},
      {"join 600 s old, idle 20 s: re-sent", out, join, pending, 600, 20, S::resend},
      {"join idle 19 s: kept", out, join, pending, 100, 19, S::keep},
      {"contact idle 59 s: kept", out, contact, pending, 100, 59, S::keep},
      {"contact idle 60 s: re-sent", out, contact, pending, 100, 60, S::resend},
      {"contact 7 days old: re-sent", out, contact, pending, 604800, 60, S::resend},
      {"contact 7 days + 1 s: expires", out, contact, pending, 604801, 0, S::expire},
      {"pending 31 days, updated 12 h ago: kept", in, contact, pending, 31 * 86400, 43200, S::keep},
      {"pending 31 days, idle a day + 1 s: dropped", in, contact, pending, 31 * 86400, 86401, S::drop},
      {"pending 29 days, idle 2 days: kept", in, join, pending, 29 * 86400, 2 * 86400, S::keep},
      {"declined 1 day + 1 s, idle as long: dropped", in, contact, declined, 86401, 86401, S::drop},
      {"declined 1 day, idle 1 day: kept", in, contact, declined, 86400, 86400, S::keep},
  };
  const uint32_t now = 5000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velk_request r;
    r.direction = c.direction;
    r.kind = c.kind;
    r.status = c.status;
    r.created = now - c.created_ago;
    r.updated = now - c.updated_ago;
    EXPECT_EQ(velk_request_decide(r, now), c.step);
  }
  // Times are compared in unsigned 32-bit arithmetic: a clock that went back
  // makes the request look very old.
  velk_request future;
  future.direction = out;
  future.created = now + 10;
  future.updated = now + 10;
  EXPECT_EQ(velk_request_decide(future, now), S::expire);
}

TEST_F(RequestStoreTest, StoringReadsTheCertAndKindAndReplacesByTriple) {
  velk_request* r = add(kVelkRequestIncoming, 9, "join-identity");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind, kVelkRequestJoin);
  EXPECT_EQ(r->ruid[0], 9);
  EXPECT_EQ(r->remote_public_key[0], 10);
  EXPECT_EQ(r->created, static_cast<uint32_t>(now));
  EXPECT_EQ(add(kVelkRequestIncoming, 9, "other")->kind, kVelkRequestContact);
  EXPECT_EQ(add(kVelkRequestIncoming, 9)->kind, kVelkRequestContact);
  EXPECT_EQ(reqs->list.size(), 1u);
  add(kVelkRequestOutgoing, 9);
  EXPECT_EQ(reqs->list.size(), 2u);

  const uint8_t garbage[] = {0x01};
  EXPECT_EQ(velk_request_add_incoming(reqs.get(), luid, garbage, 1, nullptr, 0), nullptr);
  EXPECT_TRUE(logged("request db: cannot parse cert, not storing"));

  std::vector<uint8_t> long_type = meta_of(std::string(40, 'j').c_str());
  EXPECT_EQ(velk_meta_is_join_identity(long_type.data(), long_type.size()), 0);
  EXPECT_EQ(velk_meta_is_join_identity(nullptr, 0), 0);
}

TEST_F(RequestStoreTest, DeclineOnceThenStoringAgainMakesItPending) {
  add(kVelkRequestIncoming, 9);
  uint8_t ruid[32];
  std::memset(ruid, 9, 32);
  EXPECT_EQ(velk_request_decline(reqs.get(), luid, ruid), 1);
  EXPECT_EQ(links.pushed, std::vector<bool>{false});
  EXPECT_EQ(admin_signals, std::vector<std::string>{"contactRequest"});
  EXPECT_EQ(velk_request_decline(reqs.get(), luid, ruid), 0);
  EXPECT_EQ(links.pushed.size(), 1u);
  EXPECT_EQ(add(kVelkRequestIncoming, 9)->status, kVelkRequestPending);
}

// Each key the owner declined for a pair stays declined when another key
// of the same uid asks meanwhile, up to a bound; the oldest go first, and
// the file keeps them.
TEST_F(RequestStoreTest, EveryDeclinedKeyOfAPairStaysDeclinedWithinABound) {
  uint8_t ruid[32];
  std::memset(ruid, 9, 32);
  const int asked = static_cast<int>(kVelkMaxDeclinedKeys) + 2;
  for (int k = 0; k < asked; ++k) {
    ASSERT_NE(add(kVelkRequestIncoming, 9, nullptr, true, 50 + k), nullptr);
    ASSERT_EQ(velk_request_decline(reqs.get(), luid, ruid), 1);
  }
  add(kVelkRequestIncoming, 9, nullptr, true, 49);  // another key, now pending
  auto declined = [&](velk_request_db* db, int fill) {
    uint8_t key[32];
    std::memset(key, fill, 32);
    return velk_request_declined(db, luid, ruid, key);
  };
  velk_request_db reread(ids.get(), &links);
  ASSERT_EQ(velk_request_db_load(&reread), 1);
  for (velk_request_db* db : {reqs.get(), &reread}) {
    EXPECT_FALSE(declined(db, 49));
    EXPECT_FALSE(declined(db, 50));  // the oldest beyond the bound
    EXPECT_FALSE(declined(db, 51));
    for (int k = 2; k < asked; ++k) EXPECT_TRUE(declined(db, 50 + k)) << k;
  }
}

TEST_F(RequestStoreTest, SatisfiedRequestsAreAnsweredAndRemoved) {
  velk_request* contact = add(kVelkRequestIncoming, 9);
  velk_request* join = add(kVelkRequestIncoming, 20, "join-identity");
  velk_request* blank = add(kVelkRequestIncoming, 30, "join-identity", false);
  EXPECT_EQ(velk_request_is_satisfied(reqs.get(), *contact), 0);
  EXPECT_EQ(velk_request_is_satisfied(reqs.get(), *join), 0);
  EXPECT_EQ(velk_request_is_satisfied(reqs.get(), *blank), 0);

  velk_signer joined;
  std::memset(joined.public_key, 21, 32);  // the joining device's key
  ASSERT_EQ(velk_identity_add_signer(ids.get(), luid, joined), 0);
  EXPECT_EQ(velk_request_is_satisfied(reqs.get(), *join), 1);
  velk_signer zero;  // an all-zero signer never satisfies a blank join
  velk_identity_add_signer(ids.get(), luid, zero);
  EXPECT_EQ(velk_request_is_satisfied(reqs.get(), *blank), 0);

  velk_request_answer_pending(reqs.get(), luid);
  EXPECT_EQ(links.pushed, std::vector<bool>{true});
  EXPECT_TRUE(logged("request db: no live requester connection — outcome delivered on next poll"));
  EXPECT_EQ(reqs->list.size(), 2u);
  EXPECT_EQ(admin_signals, std::vector<std::string>{"contactRequest"});

  uint8_t ruid[32];
  std::memset(ruid, 9, 32);
  velk_identity_add_contact(ids.get(), luid, ruid);
  velk_request_answer_pending(reqs.get(), luid);
  EXPECT_EQ(reqs->list.size(), 1u);
}

TEST_F(RequestStoreTest, TickResendsExpiresAndPrunes) {
  velk_request* join = add(kVelkRequestOutgoing, 9, "join-identity");
  velk_request* contact = add(kVelkRequestOutgoing, 10);
  add(kVelkRequestIncoming, 11);
  now += 20;
  velk_request_db_tick(reqs.get());
  EXPECT_EQ(links.dialled, std::vector<std::string>{"velk://127.0.0.1:7000"});
  EXPECT_EQ(join->updated, static_cast<uint32_t>(now));
  EXPECT_TRUE(logged("request db: retrying join request via velk://127.0.0.1:7000"));

  // While a request is on its way, nothing is dialled.
  links.busy = true;
  now += 60;
  velk_request_db_tick(reqs.get());
  EXPECT_EQ(links.dialled.size(), 1u);
  // A dial that starts nothing leaves updated, so the next turn tries again.
  links.busy = false;
  links.dial_ok = false;
  uint32_t before = contact->updated;
  velk_request_db_tick(reqs.get());
  EXPECT_EQ(contact->updated, before);
  EXPECT_EQ(links.dialled.size(), 3u);

  now += 600;
  velk_request_db_tick(reqs.get());
  EXPECT_TRUE(logged("request db: outgoing join request expired"));
  EXPECT_EQ(admin_signals, std::vector<std::string>{"contactRequest.rejected"});
  EXPECT_EQ(reqs->list.size(), 2u);

  now += 31 * 86400;
  velk_request_db_tick(reqs.get());
  EXPECT_EQ(reqs->list.size(), 0u);  // contact expired, incoming pruned
}

TEST_F(RequestStoreTest, FileRoundTripIsOwnerOnly) {
  add(kVelkRequestIncoming, 9, "join-identity");
  add(kVelkRequestOutgoing, 10);
  struct stat st;
  ASSERT_EQ(stat(file(rf::kFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  velk_request_db again(ids.get(), &links);
  ASSERT_EQ(velk_request_db_load(&again), 2);
  EXPECT_TRUE(logged("request db: loaded 2 pending/outgoing request(s)"));
  const velk_request& first = again.list.front();
  const velk_request& original = reqs->list.front();
  EXPECT_EQ(first.kind, kVelkRequestJoin);
  EXPECT_EQ(first.cert, original.cert);
  EXPECT_EQ(first.meta, original.meta);
  EXPECT_EQ(first.created, original.created);
  EXPECT_EQ(again.list.back().direction, kVelkRequestOutgoing);
  EXPECT_TRUE(again.list.back().meta.empty());

  uint8_t ruid[32];
  std::memset(ruid, 9, 32);
  velk_request_remove_identity(&again, ruid);
  EXPECT_EQ(again.list.size(), 1u);
}

// A request whose direction, kind or status is none of the values the store
// writes is skipped; the others in the file are read.
TEST_F(RequestStoreTest, RequestsWithUnknownFlagsAreSkipped) {
  const std::pair<const char*, int64_t> cases[] = {
      {"dir", 2}, {"dir", 257}, {"kind", -1}, {"status", 2}, {"dir", 1},
  };
  std::vector<uint8_t> bytes;
  velk::cbor::Writer w(bytes);
  w.begin_map(1);
  w.text(rf::kRequestsKey);
  w.begin_array(std::size(cases));
  for (const auto& [key, value] : cases) {
    w.begin_map(2);
    w.text(key);
    w.int64(value);
    w.text(rf::kLuidKey);
    w.bytes(std::vector<uint8_t>(32, 7));
  }
  write_file(rf::kFileName, bytes);
  velk_request_db again(ids.get(), &links);
  ASSERT_EQ(velk_request_db_load(&again), 1);
  EXPECT_EQ(again.list.front().direction, kVelkRequestOutgoing);
}

// Which signer proved a received request saved by version 1 is not known:
// one listing a single signer (that one proved it) is kept, one listing more
// is dropped and the file written again; outgoing requests, and everything
// in a version 2 file, are read as saved.
TEST_F(RequestStoreTest, ReceivedRequestsOfVersionOneListingSeveralSignersAreDropped) {
  struct row {
    int version;
    uint8_t direction;
    int signers;
    bool kept;
  };
  const row rows[] = {
      {1, kVelkRequestIncoming, 1, true},
      {1, kVelkRequestIncoming, 2, false},
      {1, kVelkRequestOutgoing, 2, true},
      {2, kVelkRequestIncoming, 2, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "version " << r.version << ", dir " << int{r.direction} << ", "
                                    << r.signers << " signer(s)");
    std::vector<uint8_t> cert;
    velk::cbor::Writer c(cert);
    c.begin_map(3);
    c.text("uid");
    c.bytes(std::vector<uint8_t>(32, 0x30));
    c.text("name");
    c.text("remote");
    c.text("signers");
    c.begin_array(r.signers);
    for (int i = 0; i < r.signers; ++i) {
      c.begin_map(1);
      c.text("pubkey");
      c.bytes(std::vector<uint8_t>(32, static_cast<uint8_t>(0x31 + i)));
    }
    std::vector<uint8_t> bytes;
    velk::cbor::Writer w(bytes);
    w.begin_map(2);
    w.text(rf::kVersionKey);
    w.int64(r.version);
    w.text(rf::kRequestsKey);
    w.begin_array(1);
    w.begin_map(5);
    w.text(rf::kDirKey);
    w.int64(r.direction);
    w.text(rf::kLuidKey);
    w.bytes(std::vector<uint8_t>(32, 7));
    w.text(rf::kRuidKey);
    w.bytes(std::vector<uint8_t>(32, 0x30));
    w.text(rf::kRpubkeyKey);
    w.bytes(std::vector<uint8_t>(32, 0x31));
    w.text(rf::kCertKey);
    w.bytes(cert);
    write_file(rf::kFileName, bytes);

    velk_request_db again(ids.get(), &links);
    EXPECT_EQ(velk_request_db_load(&again), r.kept ? 1 : 0);
    if (r.kept) {
      EXPECT_EQ(again.list.front().cert, cert);
      continue;
    }
    EXPECT_TRUE(logged("request db: dropped 1 saved request(s) listing signers they did not prove"));
    velk_request_db reread(ids.get(), &links);
    EXPECT_EQ(velk_request_db_load(&reread), 0);  // the file no longer holds it
  }
}

TEST_F(RequestStoreTest, UnusableFilesAreMovedAside) {
  const std::vector<uint8_t> cases[] = {
      std::vector<uint8_t>(rf::kMaxFileSize + 1, 0xA0),
      {0xA1, 0x68, 'r', 'e', 'q', 'u', 'e', 's', 't', 's', 0x01},
      {0xBF},
  };
  for (const std::vector<uint8_t>& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    std::filesystem::remove(file("velk_requests.db.bad"));
    write_file(rf::kFileName, bytes);
    velk_request_db again(ids.get(), &links);
    EXPECT_EQ(velk_request_db_load(&again), 0);
    EXPECT_TRUE(again.list.empty());
    EXPECT_EQ(read_file("velk_requests.db.bad"), bytes);
    EXPECT_FALSE(std::filesystem::exists(file(rf::kFileName)));
  }
}

}  // namespace
