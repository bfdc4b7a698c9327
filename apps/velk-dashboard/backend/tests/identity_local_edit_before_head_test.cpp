// A local edit of the identity document whose signed time sorts before an
// entry the device already holds (another device's clock runs ahead) must
// leave the same document here as every other device replays from the same
// entries: the history, not the order of arrival, says who may sign.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "identity_log_fixture.h"
#include "velk/document/editing/filter.h"
#include "velk/document/editing/update.h"
#include "velk/document/hooks.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"
#include "velk/document/store_ops/render_in_full.h"

namespace velk::dashboard::testing {
namespace {

// Signer 01, its clock ahead, adds signer 03 at 9000; signer 02 then removes
// 03 on this device at 5000, by its own clock. Signs as 02.
document::EditOutcome remove_03_before_head(IdentityLog& here, const document::SyncItem& adds_03) {
  here.take(adds_03);
  EXPECT_EQ(here.listed(), signer_ids({1, 2, 3}));
  here.store->signer = std::make_shared<SignsAsSigner>(2);
  const document::EditFilter by_uid{document::FilterPredicate::eq("hash", cbor::Value::bytes(here.uid))};
  auto removed = document::edit(*here.store, by_uid, document::parse_update(remove_signer(3)).value(), here.uid,
                                std::uint64_t{5000});
  EXPECT_TRUE(removed.ok()) << removed.error().display();
  return removed.ok() ? removed.value() : document::EditOutcome{};
}

// The signer rows rendered for the identity: (JSON, removed at).
std::vector<std::pair<std::string, std::int64_t>> rendered_signers(const IdentityLog& log) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const SignerRow& row : read_signers(log.rendered, log.uid)) out.emplace_back(row.row, row.removed_at.value_or(-1));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(IdentityLocalEditBeforeHead, TheLocalRowIsTheOneEveryDeviceReplays) {
  IdentityLog here(1000, {signer_element(1), signer_element(2)});
  IdentityLog elsewhere(1000, {signer_element(1), signer_element(2)});
  const auto adds_03 = here.edit(9000, 1, add_signer(3));
  const document::EditOutcome removed = remove_03_before_head(here, adds_03);

  // Another device takes the same two entries.
  auto local = here.store->persistence->get_log_entry(removed.hash).value();
  ASSERT_TRUE(local);
  document::SyncItem removal;
  removal.data = local->cbor;
  removal.hash = local->hash;
  removal.signatures = local->signatures;
  elsewhere.take(adds_03);
  elsewhere.take(removal);

  EXPECT_EQ(here.listed(), elsewhere.listed())
      << "this device dropped signer 03; a device that holds the same entries keeps it";
}

// The same for a restore: 01, its clock ahead, deletes the identity document
// at 9000; 02 restores it here at 5000. On replay the deletion comes last.
TEST(IdentityLocalEditBeforeHead, ALocalRestoreDatedBeforeTheDeletionLeavesItDeletedAsElsewhere) {
  IdentityLog here(1000, {signer_element(1), signer_element(2)});
  IdentityLog elsewhere(1000, {signer_element(1), signer_element(2)});
  document::Update deletion;
  deletion.is_delete = true;
  const auto deletes = here.edit(9000, 1, deletion.to_cbor());
  here.take(deletes);
  ASSERT_FALSE(here.store->persistence->get_document(here.root).value());

  here.store->signer = std::make_shared<SignsAsSigner>(2);
  document::Update restore;
  restore.is_restore = true;
  const document::EditFilter by_uid{document::FilterPredicate::eq("hash", cbor::Value::bytes(here.uid))};
  auto restored = document::edit(*here.store, by_uid, restore, here.uid, std::uint64_t{5000});
  ASSERT_TRUE(restored.ok()) << restored.error().display();

  auto local = here.store->persistence->get_log_entry(restored.value().hash).value();
  ASSERT_TRUE(local);
  elsewhere.take(deletes);
  auto outcome = document::inject(*elsewhere.store, document::PeerLogEntry::from_log_entry(*local),
                                  elsewhere.uid);
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  EXPECT_EQ(outcome.value().kind, document::InjectOutcome::Kind::Applied) << outcome.value().reason;

  EXPECT_EQ(here.store->persistence->get_document(here.root).value().has_value(),
            elsewhere.store->persistence->get_document(elsewhere.root).value().has_value())
      << "the identity document is live on one device and deleted on the other";
}

// A render in full of the identity gives the rows its changes' own renders
// gave: a start after a crash between the commit and its render must not
// show other signers than the run before it.
TEST(IdentityLocalEditBeforeHead, ARenderInFullGivesTheRowsTheEditRendered) {
  IdentityLog here(1000, {signer_element(1), signer_element(2)});
  remove_03_before_head(here, here.edit(9000, 1, add_signer(3)));
  const auto incremental = rendered_signers(here);

  auto ops = document::render_in_full_ops(*here.store, here.root);
  ASSERT_TRUE(ops.ok()) << ops.error().display();
  ASSERT_TRUE(here.store->render_handler->render(ops.value()).ok());
  EXPECT_EQ(rendered_signers(here), incremental);
}

}  // namespace
}  // namespace velk::dashboard::testing
