// How long a removed device's links stay open to hear of its removal: a
// notice opens only for a linked device, once; it is over a grace after
// the entries that removed it went out to its host, and the window after
// the removal at the latest, whatever went out late.
#include "velk/dashboard/removal_notice.h"

#include <gtest/gtest.h>

#include <vector>

#include "velk/dashboard/identity_views.h"

namespace velk::dashboard {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

document::Hash hash_of(std::uint8_t b) { return *document::Hash::from_bytes(Bytes(32, b)); }
const std::string kUid(64, 'a');
const std::string kSigner(64, 'b');
const std::string kHost(64, 'c');
const RemovalNotice::Key kKey{kUid, kSigner};

struct Notice {
  steady_clock::time_point now{};
  std::vector<milliseconds> pushes;
  RemovalNotice notice{[this](milliseconds d) { pushes.push_back(d); }, [this] { return now; }};

  bool open(const std::set<std::string>& hosts = {kHost}) {
    return notice.open(kUid, kSigner, {hash_of(1), hash_of(2)}, hosts);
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

TEST(RemovalNotice, OpensOnlyForALinkedDeviceAndOnlyOnce) {
  Notice n;
  EXPECT_FALSE(n.open({}));
  EXPECT_TRUE(n.pushes.empty());
  EXPECT_TRUE(n.open());
  EXPECT_EQ(n.pushes, std::vector<milliseconds>{RemovalNotice::kWindow});
  // Asked again (the core kept the signer: a call that failed), or after
  // the notice is over: the links are not kept again.
  EXPECT_FALSE(n.open());
  n.now += RemovalNotice::kWindow;
  EXPECT_EQ(n.notice.due(), std::vector<RemovalNotice::Key>{kKey});
  EXPECT_FALSE(n.open());
  EXPECT_TRUE(n.notice.due().empty());
}

TEST(RemovalNotice, IsOverAGraceAfterEveryRemovingEntryWentOutToItsHost) {
  Notice n;
  ASSERT_TRUE(n.open());
  n.serve(std::string(64, 'd'), {1, 2});  // another host of the identity
  n.serve(kHost, {1, 3});                 // one of the two
  EXPECT_EQ(n.pushes.size(), 1u);
  n.now += milliseconds(5);
  n.serve(kHost, {2});
  ASSERT_EQ(n.pushes.size(), 2u);
  EXPECT_EQ(n.pushes.back(), RemovalNotice::kGrace);
  n.now += RemovalNotice::kGrace - milliseconds(1);
  EXPECT_TRUE(n.notice.due().empty());
  n.now += milliseconds(1);
  EXPECT_EQ(n.notice.due(), std::vector<RemovalNotice::Key>{kKey});
}

TEST(RemovalNotice, NeverOutlastsTheWindowWhateverWentOutLate) {
  Notice n;
  ASSERT_TRUE(n.open());
  n.now += RemovalNotice::kWindow - milliseconds(10);
  n.serve(kHost, {1, 2});
  EXPECT_TRUE(n.notice.due().empty());
  n.now += milliseconds(10);
  EXPECT_EQ(n.notice.due(), std::vector<RemovalNotice::Key>{kKey});
}

}  // namespace
}  // namespace velk::dashboard
