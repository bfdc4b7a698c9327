// A deletion of the identity document that comes to count only once later
// entries arrive (a removal that passed it over no longer stands) puts into
// the trash the state its whole log gives, not the row as it stood: an entry
// before the deletion that arrived with those entries counts too.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/document/editing/update.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

std::vector<std::pair<std::string, cbor::Value>> keeping_nothing(std::uint8_t removed) {
  return {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(signer_id(removed))})},
          {kKeptEntries, cbor::Value::array({})}};
}

std::string name_of(const document::Document& doc) {
  const cbor::Value* name = doc.get("name");
  return name != nullptr && name->is_text() ? name->as_text() : "<none>";
}

// The phone (01) lists the laptop (03) at 1000 and the tablet (02) at 2000
// and removes the laptop at 4000, keeping nothing; the laptop deletes Ann's
// document at 6000, which that removal passes over. Then one reply brings
// the tablet's removal of the phone, dated 3999 (so the phone's removal no
// longer stands, and the deletion counts), and the laptop's retitle dated
// 1500. The device ends as its log replays: deleted, its name the laptop's.
TEST(IdentityDeletionCountedInAMerge, TrashesTheStateItsLogGives) {
  const IdentityLog log(500, {signer_element(1)});
  log.take(log.edit(1000, 1, add_signer(3)));
  log.take(log.edit(2000, 1, add_signer(2)));
  log.take(log.edit(4000, 1, remove_signer(3), keeping_nothing(3)));
  document::Update deletes;
  deletes.is_delete = true;
  log.take(log.edit(6000, 3, deletes.to_cbor()));
  ASSERT_TRUE(log.store->persistence->get_document(log.root).value()) << "the laptop's deletion counted at once";

  const std::vector<document::SyncItem> reply = {log.edit(3999, 2, remove_signer(1), keeping_nothing(1)),
                                                 log.edit(1500, 3, retitle("the laptop's"))};
  for (const auto& outcome : document::inject_pulled_entries(*log.store, log.uid, reply, false)) {
    EXPECT_EQ(outcome.kind, document::PulledEntryOutcome::Kind::Applied);
  }
  EXPECT_FALSE(log.store->persistence->get_document(log.root).value());
  const auto trashed = log.store->persistence->get_trash(log.root).value();
  ASSERT_TRUE(trashed) << "the deletion did not count";
  EXPECT_EQ(name_of(trashed->doc), "the laptop's");
}

}  // namespace
}  // namespace velk::dashboard::testing
