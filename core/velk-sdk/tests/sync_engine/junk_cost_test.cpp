// What a peer that offers junk can cost a run: entries whose signers nobody
// knows are checked afresh at every offer (the core may come to know a
// signer by itself), and each is a round trip to the core. A peer may offer
// them again and again in one run, relabelled past every cursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "puller_fixture.h"
#include "velk/document/store_ops/inject.h"

namespace velk::sdk {
namespace {

using namespace testing;

// Knows no signer of the identities in `strangers`; counts every check.
class StrangerVerifier final : public document::SignatureVerifier {
 public:
  explicit StrangerVerifier(std::set<Bytes> strangers) : strangers_(std::move(strangers)) {}
  document::VerifyOutcome verify(std::span<const std::uint8_t> uid, const Hash&, const document::Signature&,
                                 std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    ++checks;
    return strangers_.count(Bytes(uid.begin(), uid.end())) > 0 ? document::VerifyOutcome::Unknown
                                                               : document::VerifyOutcome::Valid;
  }
  std::atomic<std::size_t> checks{0};

 private:
  std::set<Bytes> strangers_;
};

// `count` entries, each written and signed by a made-up identity of its own.
std::vector<sync::LogEntry> strangers_work(int count, std::set<Bytes>& strangers) {
  std::vector<sync::LogEntry> out;
  for (int i = 0; i < count; ++i) {
    const Bytes stranger{0x5a, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    strangers.insert(stranger);
    document::Document d;
    d.set("_type", T("note"));
    d.set("uid", cbor::Value::bytes(stranger));
    d.set("n", I(i));
    sync::LogEntry e;
    e.data = d.hashable_bytes().value();
    e.hash = document::sha256_digest(e.data);
    e.time = 1000 + i;
    out.push_back(signed_by(std::move(e), stranger));
  }
  return out;
}

// The peer offers the same 1,500 entries three times in one run, in pages
// of 50, each offer labelled past the cursor the run asks from. Every offer
// is checked again; a run of this peer makes at most the bound of checks
// that fail.
TEST_F(Puller, APeersChecksThatFailAreBoundedInARun) {
  std::set<Bytes> strangers;
  const auto junk = strangers_work(1500, strangers);
  auto verifier = std::make_shared<StrangerVerifier>(strangers);
  node.store->verifier = verifier;
  constexpr int64_t kOffered = 3 * 1500;
  peer->answer = [junk](const std::string& op, const cbor::Value& args) {
    std::vector<sync::LogEntry> page;
    if (op != "document.discover") return sync::encode_sync_items(page);
    for (int64_t at = args.as_array()[0].as_integer(); at < kOffered && page.size() < 50; ++at) {
      auto e = junk[static_cast<std::size_t>(at) % junk.size()];
      e.received_at = at + 1;
      page.push_back(std::move(e));
    }
    return sync::encode_sync_items(page);
  };
  peer->open(100000);
  ::testing::internal::CaptureStderr();
  node.engine->open_session(node.uid, client);
  const bool ran = node.wait_runs(1);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran);
  const std::size_t checks = verifier->checks.load();
  std::printf("a peer offering 1,500 entries of unknown signers three times in one run: %zu signature checks\n",
              checks);
  EXPECT_LE(checks, document::kFailedChecksPerRun);
}

// Each of 1,500 entries of unknown signers stops its tree; the page hears of
// it once for the peer and the run, with the count, not once for each.
TEST_F(Puller, StopsOfOneRunAreSignalledOnceWithTheirCount) {
  std::set<Bytes> strangers;
  const auto junk = strangers_work(1500, strangers);
  node.store->verifier = std::make_shared<StrangerVerifier>(strangers);
  std::vector<sync::LogEntry> log;
  for (std::size_t i = 0; i < junk.size(); ++i) {
    log.push_back(junk[i]);
    log.back().received_at = static_cast<int64_t>(i) + 1;
  }
  peer->answer = discovers(log, 50);
  peer->open(100000);
  ::testing::internal::CaptureStderr();
  node.engine->open_session(node.uid, client);
  const bool ran = node.wait_runs(1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran);
  std::lock_guard lock(node.mutex);
  std::printf("1,500 entries of unknown signers in one run: %zu sync.error signals, %zu stop lines\n",
              node.errors.size(), static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n')));
  ASSERT_EQ(node.errors.size(), 1u);
  EXPECT_EQ(node.errors[0].count, document::kFailedChecksPerRun);  // the checks the run could fail
  EXPECT_EQ(node.errors[0].peer, client->label());
}

}  // namespace
}  // namespace velk::sdk
