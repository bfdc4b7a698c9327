// A removed device keeps its key and may date an identity-document entry
// back before its removal. Such an entry is not in the removal's "keep", so
// it must not count, whatever it does: replace the signer list with a key of
// its own, drop the other signers along with the one that removed it, or
// drop itself with them so that no removal of it stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value signers_set_to(std::vector<cbor::Value> signers) {
  return signers_op("$set", cbor::Value::array(std::move(signers)));
}

// Ann's signers: 01 and 02 on her devices, 03 on the lost laptop. 01 removes
// 03 at 4000, keeping nothing of it. Whoever holds the laptop then writes,
// dated 3000, an entry that sets the signer list. Every arrival order is
// tried; the laptop's key 09 is a key the thief made.
TEST(RemovedSignerBackdatedTakeover, ABackdatedEntryOfTheRemovedSignerChangesNoSigner) {
  struct Case {
    const char* what;
    std::vector<cbor::Value> signers;
  };
  const std::vector<Case> cases = {
      {"only a key of the thief's", {signer_element(9)}},
      {"itself and a key of the thief's", {signer_element(3), signer_element(9)}},
      {"itself alone", {signer_element(3)}},
  };
  for (const Case& c : cases) {
    for (const bool removal_first : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (removal_first ? ", removal first" : ", backdated entry first"));
      IdentityLog log(1000, {signer_element(1), signer_element(2), signer_element(3)});
      const auto removal = log.edit(4000, 1, remove_signer(3), {{kKeptEntries, cbor::Value::array({})}});
      const auto backdated = log.edit(3000, 3, signers_set_to(c.signers));
      if (removal_first) {
        log.take(removal);
        log.take(backdated);
      } else {
        log.take(backdated);
        log.take(removal);
      }

      EXPECT_EQ(log.listed(), signer_ids({1, 2}));
      const SignersFromLog history = log.history();
      EXPECT_TRUE(history.passed_over.contains(backdated.hash)) << "the removed signer's backdated entry counts";
      EXPECT_FALSE(history.passed_over.contains(removal.hash)) << "the removal of the lost laptop does not count";
      ASSERT_TRUE(history.signers.contains(signer_id(3)));
      EXPECT_FALSE(history.signers.at(signer_id(3)).current);
      EXPECT_EQ(history.signers.at(signer_id(3)).removed_at, 4000);
      EXPECT_FALSE(history.signers.contains(signer_id(9)) && history.signers.at(signer_id(9)).current)
          << "the thief's key is a signer of Ann";
    }
  }
}

// Both updates in one: {$pull: {signers: ...}, $set: {name: ...}}.
cbor::Value and_rename(std::uint8_t removed, const std::string& name) {
  return cbor::Value::map(
      {{cbor::Value::text("$pull"),
        cbor::Value::map({{cbor::Value::text("signers"),
                           cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(signer_id(removed))}})}})},
       {cbor::Value::text("$set"), cbor::Value::map({{cbor::Value::text("name"), cbor::Value::text(name)}})}});
}

// The lost laptop's backdated entry counts not at all, whatever it does: its
// removal of the signer that removed it (a removal it answers) included.
TEST(RemovedSignerBackdatedTakeover, ItsBackdatedEntryCountsNotAtAllWhateverItDoes) {
  struct Case {
    const char* what;
    cbor::Value update;
  };
  const std::vector<Case> cases = {
      {"removes 01 alone", remove_signer(1)},
      {"removes 01 and renames Ann", and_rename(1, "the thief's")},
      {"removes 02, not its remover", remove_signer(2)},
      // A listing that changed 02's key is malformed, refused before this
      // rule judges it (signer_id_is_its_key_test.cpp).
      {"removes 01 and lists a key of its own", signers_set_to({signer_element(2), signer_element(3), signer_element(9)})},
  };
  for (const Case& c : cases) {
    for (const bool removal_first : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (removal_first ? ", removal first" : ", backdated entry first"));
      IdentityLog log(1000, {signer_element(1), signer_element(2), signer_element(3)});
      const auto removal = log.edit(4000, 1, remove_signer(3), {{kKeptEntries, cbor::Value::array({})}});
      const auto backdated = log.edit(3000, 3, c.update);
      log.take(removal_first ? removal : backdated);
      log.take(removal_first ? backdated : removal);

      EXPECT_EQ(log.listed(), signer_ids({1, 2}));
      EXPECT_EQ(log.name(), "Ann");
      const SignersFromLog history = log.history();
      EXPECT_FALSE(history.passed_over.contains(removal.hash));
      EXPECT_TRUE(history.passed_over.contains(backdated.hash));
      EXPECT_FALSE(history.signers.at(signer_id(3)).current);
      EXPECT_EQ(history.signers.at(signer_id(2)).pubkey, signer_key(2));
    }
  }
}

// A signer's removal of itself is a change like any other of a signer's:
// it counts, and so does what else the entry changes, but no entry leaves
// the identity without a signer, as nobody could add one back.
TEST(RemovedSignerBackdatedTakeover, ASignerLeavesAsAnyChangeButNeverTheLast) {
  struct Case {
    const char* what;
    cbor::Value update;
    std::set<Bytes> listed;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"leaves", remove_signer(2), signer_ids({1}), "Ann"},
      {"leaves and renames Ann", and_rename(2, "renamed"), signer_ids({1}), "renamed"},
      {"leaves and removes 01", signers_set_to({}), signer_ids({1, 2}), "Ann"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdentityLog log(1000, {signer_element(1), signer_element(2)});
    const auto leaving = log.edit(2000, 2, c.update);
    log.take(leaving);
    EXPECT_EQ(log.listed(), c.listed);
    EXPECT_EQ(log.name(), c.name);
    EXPECT_EQ(log.history().passed_over.contains(leaving.hash), c.listed.size() == 2);
  }
}

// Two signers' entries that each remove the other and do more, written
// unaware of each other: the removal by the signer listed first counts, in
// either order of arrival. Three signers each removing the next, the first
// listed first: its removal stands, the second's (removed before) counts
// not, and the third's removal of the first counts after it: a signer is
// left.
TEST(RemovedSignerBackdatedTakeover, OfTwoSignersRemovingEachOtherTheFirstListedStays) {
  for (const bool first_first : {true, false}) {
    SCOPED_TRACE(first_first ? "01's entry first" : "02's entry first");
    IdentityLog log(1000, {signer_element(1), signer_element(2)});
    const auto by_01 = log.edit(3000, 1, and_rename(2, "01's"), {{kKeptEntries, cbor::Value::array({})}});
    const auto by_02 = log.edit(4000, 2, and_rename(1, "02's"), {{kKeptEntries, cbor::Value::array({})}});
    log.take(first_first ? by_01 : by_02);
    log.take(first_first ? by_02 : by_01);
    EXPECT_EQ(log.listed(), signer_ids({1}));
    EXPECT_EQ(log.name(), "01's");
    EXPECT_EQ(log.history().passed_over, std::set<document::Hash>{by_02.hash});
  }

  IdentityLog log(1000, {signer_element(1), signer_element(2), signer_element(3)});
  const std::vector<std::pair<std::string, cbor::Value>> keeps_nothing = {{kKeptEntries, cbor::Value::array({})}};
  log.take(log.edit(3200, 3, remove_signer(1), keeps_nothing));
  log.take(log.edit(3000, 1, remove_signer(2), keeps_nothing));
  log.take(log.edit(3100, 2, remove_signer(3), keeps_nothing));
  EXPECT_EQ(log.listed(), signer_ids({3}));
}

}  // namespace
}  // namespace velk::dashboard::testing
