// A contact's device that was offline comes back with edits it made while
// away, each dated before what the contact's other devices sent since: each
// merge takes the card's history back and puts it back again. What that
// makes ds.db and rendered.db grow is what the contact is charged, net, so
// an honest contact never reaches its bound this way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"

namespace velk::document {
namespace offline_device {

using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

// Pages SQLite adds beside what is charged (the charges' own rows, marks),
// and the pages each of the merges measures as it goes.
constexpr std::uint64_t kSlack = 1 << 20;

// The edits of the offline device, and what the contact already holds
// elsewhere on this device (its charge set at once rather than pulled, to
// spare the time): together they would pass the default bound as 200 edits
// over an empty charge would.
constexpr int kEdits = 50;
constexpr std::uint64_t kHeldElsewhere = std::uint64_t{192} << 20;

// A card whose item's text was set 15 times to 120,000 bytes (1.8 MB of
// item rows), then 50 edits of its title alone, dated before all of those,
// one reply each, at the default bound, the contact holding 192 MiB
// elsewhere: each would be charged the whole history it puts back (50
// times 1.8 MB is past the 64 MiB left) were what it takes back not set
// against it.
TEST(OfflineDevice, PastDatedSmallEditsAreChargedWhatTheyGrowNet) {
  testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
  Hash root;
  std::vector<SyncItem> card{testing::card_genesis(1, &root)};
  for (int j = 0; j < 15; ++j) {
    card.push_back(testing::card_edit(
        root, 2000 + j, testing::set_field("items.0.text", cbor::Value::text(std::string(120000, 'a' + j)))));
  }
  ::testing::internal::CaptureStderr();
  ASSERT_THAT(pull_from_contact(d.store(), card, 16), ::testing::Each(Kind::Applied));
  ASSERT_TRUE(d.files.db->add_contact_usage(testing::kContact, ContactUsage{0, kHeldElsewhere}));
  const std::uint64_t start = d.in_use(), charged_before = d.charged();
  int taken = 0;
  for (int i = 0; i < kEdits; ++i) {
    const std::vector<SyncItem> edit{
        testing::card_edit(root, 1001 + i, testing::set_field("title", cbor::Value::text("t" + std::to_string(i))))};
    const auto kinds = pull_from_contact(d.store(), edit, 1);
    if (kinds != std::vector<Kind>{Kind::Applied}) break;
    ++taken;
  }
  (void)::testing::internal::GetCapturedStderr();
  const std::uint64_t grown = d.in_use() - start, charged = d.charged() - charged_before;
  std::printf("%d past-dated title edits: %d taken; both files use %ju bytes more, %ju charged for them (%ju before "
              "them)\n",
              kEdits, taken, static_cast<std::uintmax_t>(grown), static_cast<std::uintmax_t>(charged),
              static_cast<std::uintmax_t>(charged_before));
  EXPECT_EQ(taken, kEdits) << "an honest contact was refused as over its bound";
  EXPECT_LE(charged, grown + kSlack) << "charged for what the files did not grow";
  EXPECT_GE(charged + kSlack, grown) << "grown and not charged";
}

}  // namespace offline_device
}  // namespace velk::document
