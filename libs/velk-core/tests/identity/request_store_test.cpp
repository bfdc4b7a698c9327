#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "request_fixture.h"
#include "velk/cbor/writer.h"
#include "velk/core/identity/identity_format.h"

namespace {

namespace rf = velk_request_format;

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
      // A declined record is listed as long as a pending one.
      {"declined 2 days, idle as long: kept", in, contact, declined, 2 * 86400, 2 * 86400, S::keep},
      {"declined 30 days, idle 2 days: kept", in, contact, declined, 30 * 86400, 2 * 86400, S::keep},
      {"declined 30 days + 1 s, idle a day + 1 s: dropped", in, contact, declined, 30 * 86400 + 1, 86401, S::drop},
      {"declined 31 days, updated 12 h ago: kept", in, contact, declined, 31 * 86400, 43200, S::keep},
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

// A declined key stays declined for every local identity, whichever
// request of whichever pair it signed, and the file keeps it; accepting a
// request it signed lifts it. Beyond the bound the oldest decline goes.
TEST_F(RequestStoreTest, DeclinedKeysHoldForTheWholeCoreUntilLifted) {
  velk_identity other = make_identity(2, "me at work", true);
  velk_identity_store(ids.get(), &other);
  auto key = [](int fill) {
    velk_id32 k;
    k.fill(static_cast<uint8_t>(fill));
    return k;
  };
  uint8_t ruid[32];
  std::memset(ruid, 9, 32);
  for (int fill : {50, 51}) {  // two keys of one uid ask, one after the other
    ASSERT_NE(add(kVelkRequestIncoming, 9, nullptr, true, fill), nullptr);
    ASSERT_EQ(velk_request_decline(reqs.get(), luid, ruid), 1);
  }
  std::vector<uint8_t> cert = cert_of(exported(12, true, "velk://127.0.0.1:7000", 52));
  ASSERT_NE(velk_request_add_incoming(reqs.get(), other.uid, cert.data(), cert.size(), nullptr, 0), nullptr);
  uint8_t other_ruid[32];
  std::memset(other_ruid, 12, 32);
  ASSERT_EQ(velk_request_decline(reqs.get(), other.uid, other_ruid), 1);
  velk_request_lift_decline(reqs.get(), key(51).data());
  // Lifted in memory: the accept that lifts it writes the file once.
  ASSERT_TRUE(velk_request_db_save(reqs.get()));

  velk_request_db reread(ids.get(), &links);
  velk_request_db_load(&reread);
  for (velk_request_db* db : {reqs.get(), &reread}) {
    EXPECT_TRUE(velk_request_key_declined(db, key(50).data()));
    EXPECT_FALSE(velk_request_key_declined(db, key(51).data()));
    EXPECT_TRUE(velk_request_key_declined(db, key(52).data()));
    EXPECT_FALSE(velk_request_key_declined(db, key(49).data()));
  }

  // A signer list loses the declined keys, all but the one kept.
  velk_identity listed = make_identity(30, "listed", false);
  for (int fill : {50, 49, 52}) std::memcpy(listed.signers[listed.signer_count++].public_key, key(fill).data(), 32);
  velk_request_drop_declined_signers(reqs.get(), &listed, key(52).data());
  std::vector<int> left;
  for (int i = 0; i < listed.signer_count; ++i) left.push_back(listed.signers[i].public_key[0]);
  EXPECT_EQ(left, (std::vector<int>{listed.signers[0].public_key[0], 49, 52}));

  reqs->declined_keys.assign(kVelkMaxDeclinedKeys, key(60));
  reqs->declined_keys.front() = key(61);
  ASSERT_NE(add(kVelkRequestIncoming, 9, nullptr, true, 62), nullptr);
  ASSERT_EQ(velk_request_decline(reqs.get(), luid, ruid), 1);
  EXPECT_EQ(reqs->declined_keys.size(), kVelkMaxDeclinedKeys);
  EXPECT_FALSE(velk_request_key_declined(reqs.get(), key(61).data()));
  EXPECT_TRUE(velk_request_key_declined(reqs.get(), key(62).data()));
}

// A file of version 2 kept a decline in its request: the request's own key
// while declined, and the keys declined for its pair before another asked.
// Both are read as declined for the whole core.
TEST_F(RequestStoreTest, DeclinesOfAVersionTwoFileAreKept) {
  auto request = [](uint8_t status, uint8_t key_fill, std::vector<uint8_t> earlier) {
    std::vector<uint8_t> out;
    velk::cbor::Writer w(out);
    w.begin_map(earlier.empty() ? 6 : 7);
    w.text(rf::kDirKey);
    w.int64(kVelkRequestIncoming);
    w.text(rf::kStatusKey);
    w.int64(status);
    w.text(rf::kLuidKey);
    w.bytes(std::vector<uint8_t>(32, 7));
    w.text(rf::kRuidKey);
    w.bytes(std::vector<uint8_t>(32, key_fill));
    w.text(rf::kRpubkeyKey);
    w.bytes(std::vector<uint8_t>(32, key_fill));
    w.text(rf::kCertKey);
    w.bytes(cert_of(exported(key_fill, true, nullptr, key_fill)));
    if (!earlier.empty()) {
      w.text(rf::kDeclinedKey);
      w.begin_array(earlier.size());
      for (uint8_t fill : earlier) w.bytes(std::vector<uint8_t>(32, fill));
    }
    return out;
  };
  std::vector<uint8_t> bytes;
  velk::cbor::Writer w(bytes);
  w.begin_map(2);
  w.text(rf::kVersionKey);
  w.int64(2);
  w.text(rf::kRequestsKey);
  w.begin_array(2);
  std::vector<uint8_t> declined = request(kVelkRequestDeclined, 70, {});
  std::vector<uint8_t> pending = request(kVelkRequestPending, 72, {71});
  bytes.insert(bytes.end(), declined.begin(), declined.end());
  bytes.insert(bytes.end(), pending.begin(), pending.end());
  write_file(rf::kFileName, bytes);

  velk_request_db again(ids.get(), &links);
  ASSERT_EQ(velk_request_db_load(&again), 2);
  for (int fill : {70, 71, 72}) {
    velk_id32 key;
    key.fill(static_cast<uint8_t>(fill));
    EXPECT_EQ(velk_request_key_declined(&again, key.data()), fill != 72) << fill;
  }
}

// The requester hears of a decline only once the file holds it; a decline
// the file cannot take is not made: the request still waits, its key is
// not declined, and nobody is told.
TEST_F(RequestStoreTest, ADeclineIsSavedBeforeItIsToldAndNotMadeWhenItCannotBe) {
  ASSERT_NE(add(kVelkRequestIncoming, 9, nullptr, true, 50), nullptr);
  uint8_t ruid[32], key[32];
  std::memset(ruid, 9, 32);
  std::memset(key, 50, 32);
  const auto writes = ids->env.files.write;
  ids->env.files.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  admin_signals.clear();
  EXPECT_EQ(velk_request_decline(reqs.get(), luid, ruid), -1);
  EXPECT_EQ(reqs->list.front().status, kVelkRequestPending);
  EXPECT_FALSE(velk_request_key_declined(reqs.get(), key));
  EXPECT_TRUE(links.pushed.empty());
  EXPECT_TRUE(admin_signals.empty());

  ids->env.files.write = writes;
  bool saved_when_told = false;
  links.on_push = [&] {
    velk_request_db reread(ids.get(), nullptr);
    velk_request_db_load(&reread);
    saved_when_told = velk_request_key_declined(&reread, key) && reread.list.front().status == kVelkRequestDeclined;
  };
  EXPECT_EQ(velk_request_decline(reqs.get(), luid, ruid), 1);
  EXPECT_EQ(links.pushed, std::vector<bool>{false});
  EXPECT_TRUE(saved_when_told);
}

// A request this core sends from a code is the owner's choice of the keys
// the code lists: their declines go, and the file says so. A request that
// is not stored lifts nothing.
TEST_F(RequestStoreTest, ARequestSentFromACodeLiftsTheDeclinesOfTheKeysItLists) {
  uint8_t ruid[32], key[32];
  std::memset(ruid, 9, 32);
  std::memset(key, 50, 32);
  ASSERT_NE(add(kVelkRequestIncoming, 9, nullptr, true, 50), nullptr);
  ASSERT_EQ(velk_request_decline(reqs.get(), luid, ruid), 1);
  for (size_t i = 0; i < kVelkOutgoingMax; ++i) ASSERT_NE(add(kVelkRequestOutgoing, static_cast<uint8_t>(100 + i)), nullptr);
  EXPECT_EQ(add(kVelkRequestOutgoing, 9, nullptr, true, 50), nullptr);
  EXPECT_TRUE(velk_request_key_declined(reqs.get(), key));

  reqs->list.remove_if([](const velk_request& r) { return r.direction == kVelkRequestOutgoing; });
  ASSERT_NE(add(kVelkRequestOutgoing, 9, nullptr, true, 50), nullptr);
  EXPECT_FALSE(velk_request_key_declined(reqs.get(), key));
  velk_request_db reread(ids.get(), &links);
  velk_request_db_load(&reread);
  EXPECT_FALSE(velk_request_key_declined(&reread, key));
}

// Who holds an identity's keys: its stored record alone once it is
// stored; before that, the requests waiting from it and those this core
// sends to it.
TEST_F(RequestStoreTest, AStoredIdentitysRecordAloneSaysWhichKeysItHolds) {
  velk_identity other = make_identity(2, "me at work", true);
  velk_identity_store(ids.get(), &other);
  uint8_t ruid[32];
  std::memset(ruid, 9, 32);
  auto key = [](uint8_t fill) {
    velk_id32 k;
    k.fill(fill);
    return k;
  };
  EXPECT_FALSE(velk_request_held_by_others(reqs.get(), ruid, key(50).data()));  // unknown: nobody holds it
  std::vector<uint8_t> cert = cert_of(exported(9, true, "velk://127.0.0.1:7000", 50));
  ASSERT_NE(velk_request_add_incoming(reqs.get(), other.uid, cert.data(), cert.size(), nullptr, 0), nullptr);
  EXPECT_FALSE(velk_request_held_by_others(reqs.get(), ruid, key(50).data()));
  EXPECT_TRUE(velk_request_held_by_others(reqs.get(), ruid, key(51).data()));

  velk_identity stored = make_identity(9, "remote", false);
  std::memset(stored.uid, 9, 32);
  std::memset(stored.signers[0].public_key, 51, 32);
  velk_identity_store(ids.get(), &stored);
  EXPECT_FALSE(velk_request_held_by_others(reqs.get(), ruid, key(51).data()));
  EXPECT_TRUE(velk_request_held_by_others(reqs.get(), ruid, key(50).data()))
      << "a request waiting from a key the record lacks made it held";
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

  // A contact request is satisfied once the contact stored holds the key
  // that signed it, not when the uid became a contact with other keys.
  velk_identity other_device = make_identity(9, "remote", false);
  std::memset(other_device.uid, 9, 32);
  velk_identity_store(ids.get(), &other_device);
  velk_identity_add_contact(ids.get(), luid, other_device.uid);
  velk_request_answer_pending(reqs.get(), luid);
  EXPECT_EQ(reqs->list.size(), 2u);
  velk_signer requester;
  std::memset(requester.public_key, 10, 32);  // the key of the request's cert
  velk_identity_add_signer(ids.get(), other_device.uid, requester);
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
