// What the identity's log says of its signers and of the hosts that left
// with them is read from one content of the log. A read that fails is no
// empty log: the devices Ann still has are never shown removed, nor their
// hosts as gone with a removed device, whichever of the reads fails. An
// entry stored between the reads is never judged by an answer found
// without it.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "identity_log_fixture.h"
#include "log_reads_run_out.h"
#include "stores_between_reads.h"
#include "velk/dashboard/hosts_left.h"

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

}  // namespace
}  // namespace velk::dashboard::testing
