// An entry of an identity document taken by its valid signatures, one of
// whose signers was not known when the reply was checked, waits for that
// document: an entry of it logged after the check that names the signer,
// even one the rule passes over, lifts the wait at once and the entry is
// fetched again, its signature joining. An entry that names another key
// lifts nothing, or a removed device's peer could have every waiting peer
// sync over again with each entry it sends.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "refused_fixture.h"
#include "velk/document/log_rule.h"

namespace velk::document {
namespace own_signer_wait {

using namespace refused_fixture;

const Bytes kWriter(32, 0x3a);
const Bytes kDevice{0xd1}, kNewDevice{0xd2};

// Only the genesis counts: what a device logs of the document later lifts
// no refusal by counting.
class GenesisAlone final : public LogRule {
 public:
  std::set<Hash> passed_over(const std::vector<LogEntry>& log, const EntryAllowed&,
                             std::optional<std::int64_t>) const override {
    std::set<Hash> out;
    for (const LogEntry& entry : log) {
      if (entry.prev) out.insert(entry.hash);
    }
    return out;
  }
  std::optional<std::string> never_counts(const LogEntry&) const override { return std::nullopt; }
  std::vector<std::pair<std::string, cbor::Value>> envelope_notes(const LogReader&, const EntryAllowed&,
                                                                  const Document&, const Document*) const override {
    return {};
  }
};

TEST(OwnSignerWait, AnEntryNamingTheSignerLoggedAfterTheCheckLiftsTheWait) {
  const Bytes kOtherDevice{0xd3};
  struct Case {
    const char* name;
    std::optional<Bytes> listed;  // the device the entry before it in the reply lists; none: it comes alone
    bool lifted;
  };
  for (const Case& c : {Case{"an entry naming the new device comes first in the reply", kNewDevice, true},
                        Case{"an entry naming another device comes first in the reply", kOtherDevice, false},
                        Case{"the entry alone", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    DocumentStore owner(std::make_shared<testing::FakePersistence>());
    Document id;
    id.set("uid", cbor::Value::bytes(kWriter));
    id.set("title", cbor::Value::text("id"));
    id.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("any")}}));
    const Hash root = add(owner, "identity", id, kWriter).value();
    // Its edits are the identity's own, signed by its devices.
    const Bytes uid(root.bytes().begin(), root.bytes().end());
    const Bytes listed = c.listed.value_or(kOtherDevice);
    const cbor::Value listing = cbor::Value::map({{cbor::Value::text("pubkey"), cbor::Value::bytes(Bytes(32, 7))},
                                                  {cbor::Value::text("signerId"), cbor::Value::bytes(listed)}});
    ASSERT_TRUE(edit(owner, testing::by(root), testing::set_field("signers", cbor::Value::array({listing})), uid,
                     std::nullopt)
                    .ok());
    ASSERT_TRUE(
        edit(owner, testing::by(root), testing::set_field("title", cbor::Value::text("signed by both")), uid,
             std::nullopt)
            .ok());
    const auto log = owner.persistence->log_for_root(root).value();
    ASSERT_EQ(log.size(), 3u);
    const auto signed_by_devices = [&](const LogEntry& entry, const std::vector<Bytes>& devices) {
      SyncItem item = PeerLogEntry::from_log_entry(entry);
      item.signatures = std::vector<Signature>{};
      const Bytes& signer = entry.prev ? uid : kWriter;
      for (const Bytes& device : devices) item.signatures->push_back({signer, "ed25519", Bytes(64, 3), device, {}});
      return item;
    };
    const SyncItem names = signed_by_devices(log.at(1), {kDevice});
    const SyncItem both = signed_by_devices(log.at(2), {kDevice, kNewDevice});

    Scratch dir;
    Reader reader(dir.ds());
    reader.store->set_log_rule("identity", std::make_shared<GenesisAlone>());
    ASSERT_EQ(reader.take(signed_by_devices(log.at(0), {kDevice})), Kind::Applied);
    // The reply's check comes after the genesis's receipt.
    const std::uint64_t genesis_taken = now_millis();
    while (now_millis() <= genesis_taken) {
    }
    reader.verifier().by_signer[kNewDevice] = VerifyOutcome::Unknown;
    const std::vector<SyncItem> reply = c.listed ? std::vector<SyncItem>{names, both} : std::vector<SyncItem>{both};
    for (const Kind kind : reader.take(reply)) EXPECT_EQ(kind, Kind::Applied);
    EXPECT_EQ(reader.lifted(), c.lifted ? std::set<Hash>{both.hash} : std::set<Hash>{});
    if (!c.lifted) continue;
    // Fetched again once the signer is known: its signature joins.
    reader.verifier().by_signer[kNewDevice] = VerifyOutcome::Valid;
    reader.take(both);
    const auto joined = reader.store->persistence->get_log_entry(both.hash).value();
    ASSERT_TRUE(joined && joined->signatures);
    EXPECT_EQ(joined->signatures->size(), 2u);
  }
}

}  // namespace own_signer_wait
}  // namespace velk::document
