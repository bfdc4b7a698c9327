// What strangers' waiting requests may hold of the store: so many per key,
// per address and in all, the one heard from longest ago going first; the
// owner's decisions never make room; and at every bound the file holds it
// all, a decision made then included.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "request_fixture.h"
#include "velk/core/identity/identity_export.h"
#include "velk/core/identity/identity_format.h"

namespace {

namespace rf = velk_request_format;

class RequestBounds : public RequestStoreTest {
 protected:
  // A request received for the identity `tag`, signed by the key filled
  // with `key`, on a link from `address`.
  velk_request* arrive(uint8_t tag, uint8_t key, uint32_t address) {
    std::vector<uint8_t> cert = exported(tag, true, nullptr, key);
    return velk_request_store(reqs.get(), kVelkRequestIncoming, luid, cert.data(), cert.size(), nullptr, 0, address);
  }
  void decline(uint8_t tag) {
    uint8_t ruid[32];
    std::memset(ruid, tag, 32);
    ASSERT_EQ(velk_request_decline(reqs.get(), luid, ruid), 1) << int{tag};
  }
  // The identities whose requests are in `status`, incoming, in list order.
  std::vector<int> tags(uint8_t status, const velk_request_db* db = nullptr) const {
    std::vector<int> out;
    for (const velk_request& r : (db ? db : reqs.get())->list) {
      if (r.direction == kVelkRequestIncoming && r.status == status) out.push_back(r.ruid[0]);
    }
    return out;
  }
  static std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
  }
};

TEST_F(RequestBounds, WaitingRequestsAreBoundedPerKeyPerAddressAndInAll) {
  struct row {
    const char* what;
    int count;
    bool one_key, one_address;
    size_t bound;
  };
  const row rows[] = {
      {"one key from many addresses", 7, true, false, kVelkWaitingPerKey},
      {"many keys from one address", 12, false, true, kVelkWaitingPerAddress},
      {"many keys from many addresses", 70, false, false, kVelkWaitingTotal},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    reqs->list.clear();
    for (int i = 0; i < r.count; ++i) {
      ASSERT_NE(arrive(static_cast<uint8_t>(10 + i), static_cast<uint8_t>(r.one_key ? 250 : 100 + i),
                       r.one_address ? 7 : static_cast<uint32_t>(1 + i)),
                nullptr);
    }
    EXPECT_EQ(tags(kVelkRequestPending), range(10 + r.count - static_cast<int>(r.bound), 10 + r.count));
  }
  // Unknown addresses (0) are not one address.
  reqs->list.clear();
  for (int i = 0; i < 12; ++i) arrive(static_cast<uint8_t>(10 + i), static_cast<uint8_t>(100 + i), 0);
  EXPECT_EQ(tags(kVelkRequestPending).size(), 12u);
}

// A requester that asks again is heard anew: another goes before it.
TEST_F(RequestBounds, TheRequestHeardFromLongestAgoGoesFirst) {
  for (int i = 0; i < 4; ++i) {
    arrive(static_cast<uint8_t>(10 + i), 250, 7);
    now += 1;
  }
  now += 10;
  arrive(10, 250, 7);
  arrive(14, 250, 7);
  EXPECT_EQ(tags(kVelkRequestPending), (std::vector<int>{10, 12, 13, 14}));
}

// Declined requests and requests this core sends are the owner's: a flood
// of waiting ones takes none of their places. Only the declined ones shown
// in the list are bounded, and their keys stay declined beyond it.
TEST_F(RequestBounds, TheOwnersDecisionsNeverMakeRoom) {
  const int declines = static_cast<int>(kVelkDeclinedListed) + 2;
  for (int i = 0; i < declines; ++i) {
    now += 1;
    ASSERT_NE(arrive(static_cast<uint8_t>(10 + i), static_cast<uint8_t>(10 + i), 7), nullptr);
    decline(static_cast<uint8_t>(10 + i));
  }
  for (int i = 0; i < 5; ++i) ASSERT_NE(add(kVelkRequestOutgoing, static_cast<uint8_t>(60 + i)), nullptr);
  for (int i = 0; i < 150; ++i) {
    arrive(static_cast<uint8_t>(100 + i), i < 75 ? 250 : static_cast<uint8_t>(100 + i), i < 75 ? 7 : 1 + i);
  }
  EXPECT_EQ(tags(kVelkRequestDeclined), range(12, 10 + declines));
  for (int i = 0; i < declines; ++i) {
    uint8_t key[32];
    std::memset(key, 10 + i, 32);
    EXPECT_TRUE(velk_request_key_declined(reqs.get(), key)) << i;
  }
  size_t outgoing = 0;
  for (const velk_request& r : reqs->list) outgoing += r.direction == kVelkRequestOutgoing ? 1 : 0;
  EXPECT_EQ(outgoing, 5u);
  EXPECT_EQ(tags(kVelkRequestPending).size(), kVelkWaitingTotal);
}

// A declined request stays listed when another key of its identity asks:
// the new one waits beside it, and accepting or declining the pair reaches
// the one waiting. The declined key itself, once its decline is lifted,
// asks anew in its old place.
TEST_F(RequestBounds, ADeclinedRequestStaysListedWhenAnotherKeyOfItsIdentityAsks) {
  ASSERT_NE(arrive(10, 20, 7), nullptr);
  decline(10);
  ASSERT_NE(arrive(10, 21, 7), nullptr);
  auto listed = [this] {
    std::vector<std::pair<int, int>> out;  // key and status of each request for identity 10
    for (const velk_request& r : reqs->list) {
      if (r.ruid[0] == 10) out.emplace_back(r.remote_public_key[0], r.status);
    }
    return out;
  };
  EXPECT_EQ(listed(), (std::vector<std::pair<int, int>>{{20, kVelkRequestDeclined}, {21, kVelkRequestPending}}));
  uint8_t ruid[32];
  std::memset(ruid, 10, 32);
  const velk_request* found = velk_request_find(reqs.get(), kVelkRequestIncoming, luid, ruid);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->remote_public_key[0], 21);
  decline(10);
  EXPECT_EQ(listed(), (std::vector<std::pair<int, int>>{{20, kVelkRequestDeclined}, {21, kVelkRequestDeclined}}));

  uint8_t key[32];
  std::memset(key, 20, 32);
  velk_request_lift_decline(reqs.get(), key);
  ASSERT_NE(arrive(10, 20, 7), nullptr);
  EXPECT_EQ(listed(), (std::vector<std::pair<int, int>>{{20, kVelkRequestPending}, {21, kVelkRequestDeclined}}));
}

// An earlier version kept every request it was sent: read back, the list is
// brought within the bounds (the newest stay), and the file with it.
TEST_F(RequestBounds, ARequestsFileFromBeforeTheBoundsIsBroughtWithinThem) {
  for (int i = 0; i < 7; ++i) {
    velk_request r;
    std::memcpy(r.luid, luid, 32);
    std::memset(r.ruid, 10 + i, 32);
    std::memset(r.remote_public_key, 250, 32);
    r.cert = exported(static_cast<uint8_t>(10 + i), true, nullptr, 250);
    r.created = r.updated = static_cast<uint32_t>(now + i);
    reqs->list.push_back(r);
  }
  reqs->list.front().status = kVelkRequestDeclined;  // the owner's: stays
  velk_request_db_save(reqs.get());

  velk_request_db again(ids.get(), &links);
  EXPECT_EQ(velk_request_db_load(&again), 5);
  EXPECT_TRUE(logged("request db: dropped 2 saved request(s) beyond the bounds"));
  EXPECT_EQ(tags(kVelkRequestPending, &again), range(13, 17));
  EXPECT_EQ(tags(kVelkRequestDeclined, &again), std::vector<int>{10});
  velk_request_db reread(ids.get(), &links);
  EXPECT_EQ(velk_request_db_load(&reread), 5);
}

// A CBOR map of the `entries` that `write` writes and a "pad" byte string
// making it `size` bytes long.
template <class Write>
std::vector<uint8_t> map_of_size(size_t size, size_t entries, const Write& write) {
  for (size_t pad = size;; --pad) {
    std::vector<uint8_t> out;
    velk::cbor::Writer w(out);
    w.begin_map(entries + 1);
    write(w);
    w.text("pad");
    w.bytes(std::vector<uint8_t>(pad, 0x55));
    if (out.size() <= size) return out;
  }
}

// With every bound reached by requests of the largest size, and every
// declined key kept, the file holds all of it, and a decline made then is
// there after a restart.
TEST_F(RequestBounds, AtEveryBoundTheFileHoldsAllAndADecisionMadeThen) {
  auto request = [&](uint8_t direction, uint8_t status, int n) {
    velk_request r;
    r.direction = direction;
    r.status = status;
    std::memcpy(r.luid, luid, 32);
    std::memset(r.ruid, 0, 32);
    r.ruid[0] = static_cast<uint8_t>(n);
    r.ruid[1] = static_cast<uint8_t>(n >> 8);
    std::memcpy(r.remote_public_key, r.ruid, 32);
    r.remote_public_key[31] = 0xEE;
    auto identity = [&r](velk::cbor::Writer& w) {
      w.text("uid");
      w.bytes(std::vector<uint8_t>(r.ruid, r.ruid + 32));
      w.text("name");
      w.text(std::string(47, 'n'));
      w.text("signers");
      w.begin_array(1);
      w.begin_map(1);
      w.text("pubkey");
      w.bytes(std::vector<uint8_t>(r.remote_public_key, r.remote_public_key + 32));
    };
    // A sent request keeps its code's data, at most 2,048 bytes.
    r.cert = direction == kVelkRequestIncoming ? map_of_size(kVelkRequestCertMax, 3, identity)
                                               : cert_of(map_of_size(kVelkCertExportSize, 3, identity));
    r.meta = map_of_size(kVelkRequestMetaMax, 0, [](velk::cbor::Writer&) {});
    r.address = direction == kVelkRequestIncoming ? static_cast<uint32_t>(n) : 0;
    r.created = r.updated = static_cast<uint32_t>(now);
    return r;
  };
  int n = 1;
  for (size_t i = 0; i < kVelkWaitingTotal; ++i) reqs->list.push_back(request(kVelkRequestIncoming, kVelkRequestPending, n++));
  for (size_t i = 0; i < kVelkDeclinedListed; ++i) reqs->list.push_back(request(kVelkRequestIncoming, kVelkRequestDeclined, n++));
  for (size_t i = 0; i < kVelkOutgoingMax; ++i) reqs->list.push_back(request(kVelkRequestOutgoing, kVelkRequestPending, n++));
  for (size_t i = 0; i < kVelkMaxDeclinedKeys; ++i) {
    velk_id32 key{};
    key[0] = static_cast<uint8_t>(i);
    key[1] = static_cast<uint8_t>(i >> 8);
    key[30] = 0xDD;
    reqs->declined_keys.push_back(key);
  }
  EXPECT_EQ(reqs->list.front().cert.size(), kVelkRequestCertMax);
  EXPECT_EQ(reqs->list.front().meta.size(), kVelkRequestMetaMax);
  // A new request out is refused; one more waiting makes room; a decline
  // keeps the newest declined requests.
  EXPECT_EQ(add(kVelkRequestOutgoing, 0xF0), nullptr);
  ASSERT_NE(arrive(0xF1, 0xF1, 0xF1), nullptr);
  const velk_request& waiting = reqs->list.back();
  uint8_t decided[32], decided_key[32];
  std::memcpy(decided, waiting.ruid, 32);
  std::memcpy(decided_key, waiting.remote_public_key, 32);
  ASSERT_EQ(velk_request_decline(reqs.get(), luid, decided), 1);
  for (const std::string& line : log) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
  EXPECT_LE(std::filesystem::file_size(file(rf::kFileName)), rf::kMaxFileSize);

  velk_request_db reread(ids.get(), &links);
  velk_request_db_load(&reread);
  EXPECT_EQ(tags(kVelkRequestPending, &reread).size(), kVelkWaitingTotal - 1);
  EXPECT_EQ(tags(kVelkRequestDeclined, &reread).size(), kVelkDeclinedListed);
  EXPECT_EQ(tags(kVelkRequestDeclined, &reread).back(), 0xF1);
  EXPECT_EQ(reread.list.size(), kVelkWaitingTotal - 1 + kVelkDeclinedListed + kVelkOutgoingMax);
  EXPECT_TRUE(velk_request_key_declined(&reread, decided_key));
  EXPECT_EQ(reread.declined_keys.size(), kVelkMaxDeclinedKeys);
  EXPECT_EQ(reread.list.front().address, 2u);  // the first waiting request made room
}

}  // namespace
