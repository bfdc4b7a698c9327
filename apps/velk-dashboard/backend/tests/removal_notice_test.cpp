// How long a removed device's signer stays in the core: while it is linked
// and has not been sent the entries that removed it, for at most the
// window; once they went out, the grace; at once when it is not linked.
#include "velk/dashboard/removal_notice.h"
#include "velk/dashboard/identity_views.h"

#include <gtest/gtest.h>

#include <vector>

namespace velk::dashboard {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

document::Hash hash_of(std::uint8_t b) { return *document::Hash::from_bytes(Bytes(32, b)); }
const std::string kUid(64, 'a');
const std::string kSigner(64, 'b');
const std::string kHost(64, 'c');

struct Notice {
  steady_clock::time_point now{};
  std::vector<milliseconds> pushes;
  RemovalNotice notice{[this](milliseconds d) { pushes.push_back(d); }, [this] { return now; }};

  bool keep(const std::set<std::string>& hosts = {kHost}) {
    return notice.keep(kUid, kSigner, {hash_of(1), hash_of(2)}, hosts);
  }
  void serve(const std::string& host, std::vector<std::uint8_t> hashes) {
    sdk::PeerAddress peer;
    peer.ruid = Bytes(32, 0xaa);
    peer.rhid = *hex_decode(host);
    std::vector<sdk::sync::LogEntry> sent;
    for (auto b : hashes) sent.push_back(sdk::sync::LogEntry{hash_of(b), {}, 0, std::nullopt, std::nullopt});
    notice.served(peer, sent);
  }
};

TEST(RemovalNotice, ANotLinkedDeviceGoesAtOnce) {
  Notice n;
  EXPECT_FALSE(n.keep({}));
  EXPECT_TRUE(n.pushes.empty());
}

TEST(RemovalNotice, ALinkedDeviceStaysUntilTheWindowEnds) {
  Notice n;
  EXPECT_TRUE(n.keep());
  ASSERT_EQ(n.pushes, std::vector<milliseconds>{RemovalNotice::kWindow});
  n.now += RemovalNotice::kWindow - milliseconds(1);
  EXPECT_TRUE(n.keep());
  n.now += milliseconds(1);
  EXPECT_FALSE(n.keep());
}

TEST(RemovalNotice, ItGoesAGraceAfterEveryRemovingEntryWentOutToItsHost) {
  Notice n;
  ASSERT_TRUE(n.keep());
  n.serve(std::string(64, 'd'), {1, 2});  // another host of the identity
  n.serve(kHost, {1, 3});                 // one of the two
  EXPECT_EQ(n.pushes.size(), 1u);
  n.now += milliseconds(5);
  n.serve(kHost, {2});
  ASSERT_EQ(n.pushes.size(), 2u);
  EXPECT_EQ(n.pushes.back(), RemovalNotice::kGrace);
  EXPECT_TRUE(n.keep());
  n.now += RemovalNotice::kGrace;
  EXPECT_FALSE(n.keep());
}

}  // namespace
}  // namespace velk::dashboard
