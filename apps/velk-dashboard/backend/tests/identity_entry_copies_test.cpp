// Copies of one identity-document entry signed by different signers. A
// device keeps the valid signatures of every copy it is offered, so the
// entry counts by any of them, whatever order the copies and the entries
// that list their signers arrive in, and whether the copies come in one
// reply or in several. Entries are taken as the puller takes them: reply by
// reply, going on past an unknown signer, and what the store wants fetched
// again is offered again, as the cursors starting over have it.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/dashboard/remembered_signers.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/hooks.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

using Notes = std::vector<std::pair<std::string, cbor::Value>>;

Notes removal_keeping(std::uint8_t removed, const std::vector<const document::SyncItem*>& kept) {
  cbor::Array hashes;
  for (const auto* item : kept) hashes.push_back(cbor::Value::bytes(Bytes(item->hash.bytes().begin(), item->hash.bytes().end())));
  return {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(signer_id(removed))})},
          {kKeptEntries, cbor::Value::array(std::move(hashes))}};
}

std::set<Bytes> signers_now(const IdentityLog& log) {
  std::set<Bytes> out;
  for (const auto& [id, fate] : log.history().signers) {
    if (fate.current) out.insert(id);
  }
  return out;
}

// The signer whose signatures never verify (made with another key).
const Bytes kForger{0x0f};

// Checks a signature as the backend answers the core: by a signer the
// identity document's history lists (now or once); any other is unknown
// for now (its listing may come yet). The forger's are invalid.
class VerifiesByTheHistory final : public document::SignatureVerifier {
 public:
  explicit VerifiesByTheHistory(const document::DocumentStore& store) : store_(store) {}
  document::VerifyOutcome verify(std::span<const std::uint8_t> uid, const document::Hash&,
                                 const document::Signature& entry, std::span<const std::uint8_t>,
                                 std::span<const std::uint8_t>) override {
    ++checks;
    const auto root = document::Hash::from_bytes(Bytes(uid.begin(), uid.end()));
    if (entry.signer_id == kForger) return document::VerifyOutcome::Invalid;
    if (!root || !entry.signer_id) return document::VerifyOutcome::Unknown;
    const auto signers = stored_signers(store_, *root);
    return signers && signers->contains(*entry.signer_id) ? document::VerifyOutcome::Valid
                                                          : document::VerifyOutcome::Unknown;
  }

  int checks = 0;

 private:
  const document::DocumentStore& store_;
};

// Ann's identity (genesis signers 01 and 03) on a device that checks
// signatures and takes replies from peers.
struct CheckingDevice {
  CheckingDevice() { log.store->verifier = verifier; }

  std::vector<document::PulledEntryOutcome> take(const std::vector<document::SyncItem>& reply) const {
    return document::inject_pulled_entries(*log.store, log.uid, reply, false, nullptr);
  }

  // The peers offer again, one reply each, what the device wants fetched
  // again, until it wants nothing more.
  void fetch_again(const std::vector<const document::SyncItem*>& offered) const {
    for (int round = 0; round < 4; ++round) {
      const auto wanted = log.store->persistence->refetch_wanted();
      ASSERT_TRUE(wanted.ok());
      if (wanted->entries.empty()) return;
      ASSERT_TRUE(log.store->persistence->forget_refetch(wanted->through).ok());
      std::set<document::Hash> hashes;
      for (const auto& entry : wanted->entries) hashes.insert(entry.hash);
      for (const auto* item : offered) {
        if (hashes.contains(item->hash)) take({*item});
      }
    }
    FAIL() << "still fetching again";
  }

  std::size_t signatures_of(const document::Hash& entry) const {
    const auto stored = log.store->persistence->get_log_entry(entry).value();
    return stored && stored->signatures ? stored->signatures->size() : 0;
  }

  IdentityLog log{1000, {signer_element(1), signer_element(3)}};
  std::shared_ptr<VerifiesByTheHistory> verifier = std::make_shared<VerifiesByTheHistory>(*log.store);
};

// The laptop (03) adds 09 at 1500; an entry at 3000 renames Ann, in two
// copies: one signed by the laptop, one by 09. The phone (01) removes the
// laptop at 4000 keeping "adds 09" (it saw that, not the rename), so the
// rename counts by 09's signature alone. A copy whose signer is not known
// yet waits for the identity's document like a new entry of that signer,
// and joins once its signer is listed.
TEST(IdentityEntryCopies, ACopyBySignerNotYetKnownWaitsForItsSignerAndJoins) {
  const IdentityLog maker(1000, {signer_element(1), signer_element(3)});
  const auto adds_09 = maker.edit(1500, 3, add_signer(9));
  const auto rename = maker.edit(3000, 3, retitle("renamed by 09"));
  document::SyncItem rename_by_09 = rename;
  rename_by_09.signatures = std::vector<document::Signature>{{maker.uid, "ed25519", Bytes(64, 9), signer_id(9), std::nullopt}};
  const auto removal = maker.edit(4000, 1, remove_signer(3), removal_keeping(3, {&adds_09}));

  struct Order {
    const char* what;
    std::vector<const document::SyncItem*> items;
  };
  const std::vector<Order> orders = {
      {"the addition of 09 first", {&adds_09, &rename, &rename_by_09, &removal}},
      {"09's copy after the laptop's, before the addition of 09", {&rename, &rename_by_09, &adds_09, &removal}},
      {"09's copy first", {&rename_by_09, &rename, &adds_09, &removal}},
      {"09's copy after the removal", {&rename, &adds_09, &removal, &rename_by_09}},
      {"09's copy alone before the addition of 09", {&rename_by_09, &adds_09, &removal, &rename}},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.what);
    const CheckingDevice device;
    for (const auto* item : order.items) device.take({*item});
    device.fetch_again(order.items);
    EXPECT_EQ(device.signatures_of(rename.hash), 2u) << "a valid signature of a copy it was offered is lost";
    EXPECT_EQ(device.log.name(), "renamed by 09");
    EXPECT_EQ(signers_now(device.log), signer_ids({1, 9}));
  }
}

// The same entry's two copies in one reply (a peer may send both), in
// either order: the entry keeps both signatures, as if they had come in two
// replies. When the reply lists 09 only after its copy, that copy waits for
// the listing like a new entry of 09.
TEST(IdentityEntryCopies, TwoCopiesInOneReplyKeepBothSignatures) {
  const IdentityLog maker(1000, {signer_element(1), signer_element(3)});
  const auto adds_09 = maker.edit(1500, 3, add_signer(9));
  const auto rename = maker.edit(3000, 3, retitle("renamed by 09"));
  document::SyncItem rename_by_09 = rename;
  rename_by_09.signatures = std::vector<document::Signature>{{maker.uid, "ed25519", Bytes(64, 9), signer_id(9), std::nullopt}};

  struct Case {
    const char* what;
    bool knows_09;  // "adds 09" taken before the reply
    std::vector<const document::SyncItem*> reply;
  };
  const std::vector<Case> cases = {
      {"the laptop's copy first", true, {&rename, &rename_by_09}},
      {"09's copy first", true, {&rename_by_09, &rename}},
      {"09 listed later in the reply", false, {&rename, &rename_by_09, &adds_09}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CheckingDevice device;
    if (c.knows_09) device.take({adds_09});
    std::vector<document::SyncItem> reply;
    for (const auto* item : c.reply) reply.push_back(*item);
    device.take(reply);
    device.fetch_again(c.reply);
    EXPECT_EQ(device.signatures_of(rename.hash), 2u) << "the second copy's valid signature is lost";
    EXPECT_EQ(device.log.name(), "renamed by 09");
  }
}

// A copy whose new signature fails is refused as a new entry with it would
// be: the entry keeps its signatures, the same copy offered again is
// refused without another check, and a change of the identity's document
// (which may list its signer after all) has it fetched again.
TEST(IdentityEntryCopies, AForgedCopyIsRefusedOnceAndWaitsForTheIdentity) {
  const IdentityLog maker(1000, {signer_element(1), signer_element(3)});
  const auto rename = maker.edit(3000, 3, retitle("renamed"));
  document::SyncItem forged = rename;
  forged.signatures = std::vector<document::Signature>{{maker.uid, "ed25519", Bytes(64, 9), kForger, std::nullopt}};
  const auto adds_09 = maker.edit(4000, 1, add_signer(9));

  const CheckingDevice device;
  device.take({rename});
  using Kind = document::PulledEntryOutcome::Kind;
  const int before = device.verifier->checks;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(device.take({forged}).at(0).kind, Kind::Refused);
  EXPECT_EQ(device.take({forged}).at(0).kind, Kind::Refused);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(device.verifier->checks, before + 1) << "a refused copy is checked again";
  EXPECT_EQ(device.signatures_of(rename.hash), 1u);

  device.take({adds_09});
  const auto wanted = device.log.store->persistence->refetch_wanted();
  ASSERT_TRUE(wanted.ok());
  ASSERT_EQ(wanted->entries.size(), 1u);
  EXPECT_EQ(wanted->entries.front().hash, rename.hash);
}

}  // namespace
}  // namespace velk::dashboard::testing
