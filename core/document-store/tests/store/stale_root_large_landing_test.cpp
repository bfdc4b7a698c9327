// A card left lagging by one contact's merge; another contact's large
// in-order edit lands its render in full: each contact pays for what its own
// change grew, the other's large edit not charged to the first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"

namespace velk::document {
namespace stale_root_large_landing {

using testing::kContact;
using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

const Bytes kOther(32, 0xd5);

std::vector<Kind> pull_from_other(DocumentStore& store, const std::vector<SyncItem>& items) {
  std::vector<Kind> kinds;
  for (const auto& o : inject_pulled_entries(store, testing::kPulling, items, false, nullptr, PulledFrom{kOther, nullptr})) {
    kinds.push_back(o.kind);
  }
  return kinds;
}

// What the other contact is charged for its large edit of the card: with
// the card lagging (its edit lands the render in full) or, as a control, not.
std::uint64_t charged_to_other(bool lagging) {
  constexpr std::size_t kText = 300000;
  testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
  Hash root;
  ::testing::internal::CaptureStderr();
  std::vector<SyncItem> card{testing::card_genesis(1, &root, "long")};
  for (int j = 0; j < 80; ++j) card.push_back(testing::renumbered(root, 2000 + j, 1, j + 1));
  EXPECT_THAT(pull_from_contact(d.store(), card, 50), ::testing::Each(Kind::Applied));
  d.files.renderer->failures = lagging ? 2 : 0;
  const std::vector<SyncItem> larger{testing::card_edit(
      root, 1500, testing::set_field("items.0.text", cbor::Value::text(std::string(80000, 'y'))))};
  EXPECT_THAT(pull_from_contact(d.store(), larger, 1), ::testing::Each(Kind::Applied));
  EXPECT_EQ(d.files.lagging().empty(), !lagging);
  const std::vector<SyncItem> large{
      testing::card_edit(root, 9000, testing::set_field("items.0.text", cbor::Value::text(std::string(kText, 'z'))))};
  EXPECT_THAT(pull_from_other(d.store(), large), ::testing::Each(Kind::Applied));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.files.lagging().empty());
  return d.files.db->contact_usage(kOther).value().bytes;
}

TEST(RenderLeftForLater, AnotherContactsLargeEditLandingTheRenderInFullIsChargedToIt) {
  constexpr std::uint64_t kSlack = 128 * 1024;
  const std::uint64_t landing = charged_to_other(true), control = charged_to_other(false);
  std::printf("the other contact's 300 kB item edit: charged %ju bytes as it lands the card's render in full, "
              "%ju on a card that does not lag\n",
              static_cast<std::uintmax_t>(landing), static_cast<std::uintmax_t>(control));
  EXPECT_GE(landing + kSlack, control) << "the other contact's edit was charged to the contact whose merge left the card";
}

}  // namespace stale_root_large_landing
}  // namespace velk::document
