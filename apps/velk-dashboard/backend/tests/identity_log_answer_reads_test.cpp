// What the identity's log says of its signers and of the hosts that left
// with them is read from one content of the log. A read that fails is no
// empty log: the devices Ann still has are never shown removed, nor their
// hosts as gone with a removed device, whichever of the reads fails. An
// entry stored between the reads is never judged by an answer found
// without it, and the answer found with it is never remembered under the
// log's version from before it.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "../lib/identity_log_cache.h"
#include "identity_log_fixture.h"
#include "log_reads_run_out.h"
#include "stores_between_reads.h"
#include "velk/dashboard/hosts_left.h"
#include "velk/dashboard/remembered_signers.h"

namespace velk::dashboard::testing {
namespace {

Bytes host_of(std::uint8_t n) { return Bytes(32, static_cast<std::uint8_t>(0xA0 + n)); }

// {$pull: {signers: {signerId: n}, hosts: {hostId: n's}}}: signer n leaves
// with its host.
cbor::Value remove_with_host(std::uint8_t n) {
  const auto signer = cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(signer_id(n))}});
  const auto host = cbor::Value::map({{cbor::Value::text("hostId"), cbor::Value::bytes(host_of(n))}});
  return cbor::Value::map(
      {{cbor::Value::text("$pull"), cbor::Value::map({{cbor::Value::text("signers"), signer}, {cbor::Value::text("hosts"), host}})}});
}

// Ann's laptop (1), phone (2) and tablet (3), each with its host; the laptop
// removes the tablet, which then, removed, removes the phone: an entry that
// does not count. Only the tablet's host left.
struct AnnsDevices {
  IdentityLog log{1000, {signer_element(1), signer_element(2), signer_element(3)}};
  const std::set<std::string> left{document::hex_encode(host_of(3))};

  AnnsDevices() {
    cbor::Array hosts;
    for (std::uint8_t n : {1, 2, 3}) {
      hosts.push_back(cbor::Value::map({{cbor::Value::text("hostId"), cbor::Value::bytes(host_of(n))},
                                        {cbor::Value::text("signerId"), cbor::Value::bytes(signer_id(n))}}));
    }
    log.take(log.edit(2000, 1,
                      cbor::Value::map({{cbor::Value::text("$set"),
                                         cbor::Value::map({{cbor::Value::text("hosts"), cbor::Value::array(std::move(hosts))}})}})));
    log.take(log.edit(3000, 1, remove_with_host(3), removal_of(3)));
    log.take(log.edit(4000, 3, remove_with_host(2), removal_of(2)));
  }
  template <typename Double>
  std::shared_ptr<Double> read_through() {
    auto reads = std::make_shared<Double>(log.store->persistence);
    log.store->persistence = reads;
    return reads;
  }
  std::optional<std::set<std::string>> hosts_left() const { return read_hosts_left(log.uid, log.store.get()); }
};

TEST(IdentityLogAnswerReads, NoFailedReadShowsAnnsDevicesRemoved) {
  AnnsDevices ann;
  const auto reads = ann.read_through<LogReadsRunOut>();
  for (int made = 0; made <= 8; ++made) {
    SCOPED_TRACE("reads before the log fails: " + std::to_string(made));
    reads->reads_left = made;
    const SignerHistory history = read_signer_history(ann.log.rendered, ann.log.uid, ann.log.store.get());
    EXPECT_EQ(history.current, signer_hexes({1, 2}));
    EXPECT_EQ(history.removed, signer_hexes({3}));

    reads->reads_left = made;
    const auto hosts = ann.hosts_left();
    if (hosts) {
      EXPECT_EQ(*hosts, ann.left);
    }
  }
  reads->reads_left = 1 << 30;
  EXPECT_EQ(ann.hosts_left(), ann.left);
}

// A device never listed removes the phone with its host, stored right after
// the first read: every read judges it by an answer that holds it.
TEST(IdentityLogAnswerReads, AnEntryStoredBetweenTheReadsIsJudgedWithTheLogThatHoldsIt) {
  AnnsDevices ann;
  const auto reads = ann.read_through<StoresBetweenReads>();
  const document::SyncItem stranger = ann.log.edit(5000, 9, remove_with_host(2), removal_of(2));
  reads->between = document::LogEntry{stranger.hash, ann.log.root, ann.log.root, std::string("identity"), 5000, 5000,
                                      stranger.data, stranger.signatures};
  for (int read = 1; read <= 2; ++read) {
    SCOPED_TRACE("read " + std::to_string(read));
    EXPECT_EQ(ann.hosts_left(), ann.left);
  }
  EXPECT_FALSE(reads->between) << "the entry was not stored between the reads";
}

// The laptop's removal of the phone is stored right after the signers' read
// of the log's version, before its read of the log. What that read found,
// the phone removed, is the log's at its new version; under the version it
// read first, a reader that read that version too (a check that began
// before the removal) would take the phone for removed in a log without
// the removal.
TEST(IdentityLogAnswerReads, AnAnswerIsRememberedOnlyUnderTheVersionOfTheLogItWasFoundFor) {
  AnnsDevices ann;
  // A version of the log no answer was remembered under yet.
  ann.log.log_unjudged(ann.log.edit(4500, 1, retitle("Ann B.")), 4500);
  const auto read_first = ann.log.store->persistence->log_version(ann.log.root).value();
  ASSERT_TRUE(read_first);
  ASSERT_FALSE(identity_rule::remembered_answer(ann.log.root, *read_first));
  const auto reads = ann.read_through<StoresBetweenReads>();
  const document::SyncItem removal = ann.log.edit(5000, 1, remove_signer(2), removal_of(2));
  reads->between = document::LogEntry{removal.hash, ann.log.root, ann.log.root, std::string("identity"), 5000, 5000,
                                      removal.data, removal.signatures};

  const auto signers = stored_signers(*ann.log.store, ann.log.root);
  ASSERT_FALSE(reads->between) << "the removal was not stored between the reads";
  ASSERT_TRUE(signers);
  EXPECT_FALSE(signers->at(signer_id(2)).current) << "the log read holds the phone's removal";
  ASSERT_NE(ann.log.store->persistence->log_version(ann.log.root).value(), read_first);
  if (const auto kept = identity_rule::remembered_answer(ann.log.root, *read_first)) {
    EXPECT_TRUE(kept->signers().at(signer_id(2)).current)
        << "the answer for the log with the removal remembered under the version before it";
  }
  // Read again, at the version that holds the removal.
  const auto again = stored_signers(*ann.log.store, ann.log.root);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->at(signer_id(2)).current);
  EXPECT_TRUE(again->at(signer_id(1)).current);
}

}  // namespace
}  // namespace velk::dashboard::testing
