// A removed signer never changes the identity document again: its entries
// count only when its removal kept them and they sort before it, on every
// device and in any arrival order, also on a device that took them before
// it heard of the removal.
#include "velk/dashboard/signers_from_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/dashboard/identity_views.h"
#include "velk/document/store_ops/apply_envelope.h"
#include "velk/document/editing/update.h"
#include "velk/document/store_ops/edit.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value hashes(std::initializer_list<const document::SyncItem*> items) {
  cbor::Array out;
  for (const auto* item : items) out.push_back(cbor::Value::bytes(Bytes(item->hash.bytes().begin(), item->hash.bytes().end())));
  return cbor::Value::array(std::move(out));
}


std::string text_field(const IdentityLog& log, const char* name) {
  auto row = log.store->persistence->get_document(log.root).value();
  const cbor::Value* v = row ? row->doc.get(name) : nullptr;
  return v != nullptr && v->is_text() ? v->as_text() : std::string();
}

// The signer keys the rendered table holds as current.
std::set<std::string> rendered_current(const IdentityLog& log) {
  std::set<std::string> out;
  for (const auto& row : read_signers(log.rendered, log.uid)) {
    if (row.removed_at) continue;
    auto value = json_text_to_cbor(row.row);
    if (auto id = value ? cbor_map_text_or_hex(*value, "signerId") : std::nullopt) out.insert(*id);
  }
  return out;
}

// The five entries in every rotation of their order and of its reverse:
// each comes first and last once, and each comes before and after each
// other (a device that took B's entries before it heard of the removal, and
// one that heard of it first).
std::vector<std::array<int, 5>> arrival_orders() {
  std::vector<std::array<int, 5>> out;
  for (bool reversed : {false, true}) {
    for (int start = 0; start < 5; ++start) {
      std::array<int, 5> order{};
      for (int i = 0; i < 5; ++i) order[i] = reversed ? (start + 5 - i) % 5 : (start + i) % 5;
      out.push_back(order);
    }
  }
  return out;
}

// Ann's signers: 01 (device A) and 02 (device B). B's entries, A's removal
// of B and A's later edit, in many orders of arrival.
TEST(SignersFromLog, ARemovedSignerChangesNothingItsRemovalDidNotKeep) {
  std::optional<Bytes> first_state;
  for (const auto& order : arrival_orders()) {
    IdentityLog log(1000, {signer_element(1), signer_element(2)});
    // B renamed Ann before its removal and A knew it: kept.
    const auto renamed = log.edit(1500, 2, retitle("named on B"));
    // B dated a signer of its own forward before its removal; A knew it and
    // kept it, but it sorts after the removal.
    const auto forward = log.edit(9'000'000'000'000, 2, add_signer(6));
    // After its removal B dates a new signer back; A never saw it.
    const auto backdated = log.edit(1600, 2, add_signer(5));
    const auto removal = log.edit(2000, 1, remove_signer(2), {{kKeptEntries, hashes({&renamed, &forward})}});
    const auto later = log.edit(3000, 1, signers_op("$set", cbor::Value::array({signer_element(1)})));
    const document::SyncItem entries[5] = {renamed, forward, backdated, removal, later};
    std::string arrival;
    for (int i : order) {
      arrival += std::to_string(i);
      log.take(entries[i]);
    }
    SCOPED_TRACE("arrival order " + arrival);

    EXPECT_EQ(log.listed(), signer_ids({1}));
    EXPECT_EQ(text_field(log, "name"), "named on B");
    EXPECT_EQ(rendered_current(log), signer_hexes({1}));
    const SignersFromLog signers = log.history();
    EXPECT_EQ(signers.passed_over, (std::set<document::Hash>{forward.hash, backdated.hash}));
    EXPECT_FALSE(signers.signers.contains(signer_id(5)));
    EXPECT_FALSE(signers.signers.contains(signer_id(6)));
    ASSERT_TRUE(signers.signers.contains(signer_id(2)));
    EXPECT_FALSE(signers.signers.at(signer_id(2)).current);
    EXPECT_EQ(signers.signers.at(signer_id(2)).removed_at, 2000);

    // Every order ends in the same document.
    const Bytes state = log.store->persistence->get_document(log.root).value()->doc.hashable_bytes().value();
    if (!first_state) first_state = state;
    EXPECT_EQ(state, *first_state);
  }
}

// A removal whose "keep" list is empty keeps nothing; a signer added back
// writes again from its addition on, and what it wrote while removed stays
// out.
TEST(SignersFromLog, ASignerAddedBackCountsFromItsAdditionOn) {
  IdentityLog log(1000, {signer_element(1), signer_element(2)});
  const auto before = log.edit(1500, 2, retitle("before"));
  const auto removal = log.edit(2000, 1, remove_signer(2), {{kKeptEntries, hashes({})}});
  const auto meanwhile = log.edit(3000, 2, retitle("while removed"));
  const auto back = log.edit(4000, 1, add_signer(2));
  const auto again = log.edit(5000, 2, signers_op("$push", signer_element(7)));
  for (const auto* entry : {&again, &meanwhile, &back, &removal, &before}) log.take(*entry);

  EXPECT_EQ(text_field(log, "name"), "Ann");
  EXPECT_EQ(log.listed(), signer_ids({1, 2, 7}));
  const SignersFromLog signers = log.history();
  EXPECT_EQ(signers.passed_over, (std::set<document::Hash>{before.hash, meanwhile.hash}));
  EXPECT_TRUE(signers.signers.at(signer_id(2)).current);
}

// A removal written before removals listed what they keep carries no
// "keep": it keeps nothing of the removed signer, whatever its `prev` chain
// passes through (a thief could have withheld an entry of that chain and
// dated it back). The owner adds back a device the removed one had added.
TEST(SignersFromLog, ARemovalWithoutAKeepListKeepsNothing) {
  IdentityLog log(1000, {signer_element(1), signer_element(2)});
  const auto added = log.edit(1500, 2, add_signer(6));
  const auto removal = log.edit(2000, 1, remove_signer(2), {{"prev", hash_of(added)}});
  const auto after = log.edit(3000, 2, retitle("after removal"));
  for (const auto* entry : {&after, &removal, &added}) log.take(*entry);
  EXPECT_EQ(log.listed(), signer_ids({1}));
  EXPECT_EQ(text_field(log, "name"), "Ann");
  const SignersFromLog signers = log.history();
  EXPECT_EQ(signers.passed_over, (std::set<document::Hash>{added.hash, after.hash}));
  EXPECT_FALSE(signers.signers.contains(signer_id(6)));
}

// A signer may remove itself; that removal counts, and what it writes after
// does not.
TEST(SignersFromLog, ASignersRemovalOfItselfCounts) {
  IdentityLog log(1000, {signer_element(1), signer_element(2)});
  const auto leaves = log.edit(2000, 2, remove_signer(2));
  const auto after = log.edit(3000, 2, retitle("after leaving"));
  for (const auto* entry : {&after, &leaves}) log.take(*entry);
  EXPECT_EQ(log.listed(), signer_ids({1}));
  EXPECT_EQ(text_field(log, "name"), "Ann");
  const SignersFromLog signers = log.history();
  EXPECT_EQ(signers.passed_over, std::set<document::Hash>{after.hash});
  EXPECT_EQ(signers.signers.at(signer_id(2)).removed_at, 2000);
}

// B, removed by A, dates back a removal of A that A never saw: each removal
// would pass over the other. A, listed first, stays and B is removed,
// whatever time B writes; what B wrote after counts not.
TEST(SignersFromLog, OfTwoSignersRemovingEachOtherTheFirstListedStays) {
  IdentityLog log(1000, {signer_element(1), signer_element(2), signer_element(3)});
  const auto a_removes_b = log.edit(2000, 1, remove_signer(2), {{kKeptEntries, hashes({})}});
  const auto b_removes_a = log.edit(1500, 2, remove_signer(1), {{kKeptEntries, hashes({})}});
  const auto b_later = log.edit(3000, 2, retitle("B's"));
  for (const auto* entry : {&a_removes_b, &b_removes_a, &b_later}) log.take(*entry);
  EXPECT_EQ(log.listed(), signer_ids({1, 3}));
  EXPECT_EQ(text_field(log, "name"), "Ann");
  const SignersFromLog signers = log.history();
  EXPECT_EQ(signers.passed_over, (std::set<document::Hash>{b_removes_a.hash, b_later.hash}));
  EXPECT_FALSE(signers.signers.at(signer_id(2)).current);
  EXPECT_TRUE(signers.signers.at(signer_id(1)).current);
}

// The device that removes a signer lists in the removing edit the removed
// signer's entries that count, and only those.
TEST(SignersFromLog, ALocalRemovalKeepsTheRemovedSignersEntriesThatCount) {
  IdentityLog log(1000, {signer_element(1), signer_element(2)});
  const auto by_b = log.edit(1500, 2, retitle("by B"));
  // B was removed once and added back; what it wrote meanwhile stays out.
  const auto removed = log.edit(1700, 1, remove_signer(2), {{kKeptEntries, hashes({&by_b})}});
  const auto meanwhile = log.edit(1750, 2, retitle("while removed"));
  const auto back = log.edit(1800, 1, add_signer(2));
  const auto after = log.edit(1900, 2, retitle("by B again"));
  for (const auto* entry : {&by_b, &removed, &meanwhile, &back, &after}) log.take(*entry);

  const document::EditFilter by_uid{document::FilterPredicate::eq("hash", cbor::Value::bytes(log.uid))};
  auto edited = document::edit(*log.store, by_uid, document::parse_update(remove_signer(2)).value(), log.uid,
                               std::uint64_t{2000});
  ASSERT_TRUE(edited.ok()) << edited.error().display();
  auto entry = log.store->persistence->get_log_entry(edited.value().hash).value();
  ASSERT_TRUE(entry);
  auto envelope = document::Document::from_cbor(entry->cbor).value();
  const cbor::Value* kept = envelope.get(kKeptEntries);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, hashes({&by_b, &after}));

  // An edit that removes no signer carries no such list.
  auto renamed = document::edit(*log.store, by_uid, document::parse_update(retitle("Ann 2")).value(), log.uid,
                                std::uint64_t{2100});
  ASSERT_TRUE(renamed.ok()) << renamed.error().display();
  auto plain = log.store->persistence->get_log_entry(renamed.value().hash).value();
  EXPECT_EQ(document::Document::from_cbor(plain->cbor).value().get(kKeptEntries), nullptr);
}

}  // namespace
}  // namespace velk::dashboard::testing
