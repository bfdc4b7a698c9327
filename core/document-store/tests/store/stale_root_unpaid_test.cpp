// A render left for later by a change no contact pays for (the identity's
// own other device relaying a contact's card): when a contact's small edit
// lands it, the contact pays for what its own edit grows, not for the
// render in full of the change it did not make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"

namespace velk::document {
namespace stale_root_unpaid {

using testing::kContact;
using testing::kPulling;
using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

// Entries relayed by this identity's own other device: never charged.
std::vector<Kind> pull_from_own_device(DocumentStore& store, const std::vector<SyncItem>& items) {
  std::vector<Kind> kinds;
  for (const auto& o : inject_pulled_entries(store, kPulling, items, false, nullptr, PulledFrom{kPulling, nullptr})) {
    kinds.push_back(o.kind);
  }
  return kinds;
}

TEST(RenderLeftForLater, AContactLandingARenderNoContactLeftPaysOnlyForItsOwnEdit) {
  constexpr std::uint64_t kSmall = 512 * 1024;
  testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
  Hash root;
  ::testing::internal::CaptureStderr();
  std::vector<SyncItem> card{testing::card_genesis(1, &root, "long")};
  for (int j = 0; j < 80; ++j) card.push_back(testing::renumbered(root, 2000 + j, 1, j + 1));
  ASSERT_THAT(pull_from_contact(d.store(), card, 50), ::testing::Each(Kind::Applied));
  const std::uint64_t before = d.charged();

  // The own device relays an edit dated before those, making the item
  // 80,000 bytes: its merge renders about 6 MB again, and that render and
  // the render in full after it fail.
  d.files.renderer->failures = 2;
  const std::vector<SyncItem> larger{testing::card_edit(
      root, 1500, testing::set_field("items.0.text", cbor::Value::text(std::string(80000, 'y'))))};
  ASSERT_THAT(pull_from_own_device(d.store(), larger), ::testing::Each(Kind::Applied));
  ASSERT_EQ(d.files.lagging(), std::set<Hash>{root});
  const std::uint64_t lagging = d.in_use();
  const std::uint64_t after_own = d.charged();

  const std::vector<SyncItem> small{testing::card_edit(root, 9000, testing::set_field("title", cbor::Value::text("z")))};
  ASSERT_THAT(pull_from_contact(d.store(), small, 1), ::testing::Each(Kind::Applied));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(d.files.lagging().empty());
  std::printf("charged to the contact: %ju before, %ju after the own device's edit, %ju once it lands; "
              "the files grew %ju as it landed\n",
              static_cast<std::uintmax_t>(before), static_cast<std::uintmax_t>(after_own),
              static_cast<std::uintmax_t>(d.charged()), static_cast<std::uintmax_t>(d.in_use() - lagging));
  ASSERT_GT(d.in_use() - lagging, 4 * kSmall) << "the render in full should have grown the files";
  EXPECT_LE(after_own, before + kSmall) << "the own device's edit was charged to the contact";
  EXPECT_LE(d.charged(), before + kSmall) << "the contact paid for the render in full of a change it did not make";
}

}  // namespace stale_root_unpaid
}  // namespace velk::document
