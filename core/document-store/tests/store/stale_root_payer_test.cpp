// Who pays for a render left for later: the contact whose merge failed to
// render keeps the charge of its render in full, also when another contact
// changes the same document before it lands; the other contact pays only
// for what its own change makes the files grow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"

namespace velk::document {
namespace stale_root_payer {

using testing::kContact;
using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

// A second contact, which relays the first contact's card (its devices hold
// the card too).
const Bytes kRelay(32, 0xd4);

std::vector<Kind> pull_from_relay(DocumentStore& store, const std::vector<SyncItem>& items) {
  std::vector<Kind> kinds;
  for (const auto& o : inject_pulled_entries(store, testing::kPulling, items, false, nullptr, PulledFrom{kRelay, nullptr})) {
    kinds.push_back(o.kind);
  }
  return kinds;
}

std::uint64_t charged_to(testing::ChargedDevice& d, const Bytes& peer) {
  return d.files.db->contact_usage(peer).value().bytes;
}

// The contact's card: one item renumbered 80 times, then an edit dated
// before those making the item 80,000 bytes, whose merge renders about 6 MB
// again. That render and the render in full after it fail: the card lags.
void leave_card_lagging(testing::ChargedDevice& d, Hash* root) {
  std::vector<SyncItem> card{testing::card_genesis(1, root, "long")};
  for (int j = 0; j < 80; ++j) card.push_back(testing::renumbered(*root, 2000 + j, 1, j + 1));
  ASSERT_THAT(pull_from_contact(d.store(), card, 50), ::testing::Each(Kind::Applied));
  d.files.renderer->failures = 2;
  const std::vector<SyncItem> larger{testing::card_edit(
      *root, 1500, testing::set_field("items.0.text", cbor::Value::text(std::string(80000, 'y'))))};
  ASSERT_THAT(pull_from_contact(d.store(), larger, 1), ::testing::Each(Kind::Applied));
  ASSERT_EQ(d.files.lagging(), std::set<Hash>{*root});
}

// The card left lagging, a small in-order title edit comes, relayed by the
// other contact or, as a control, from the contact itself; the render in
// full lands with it.
TEST(RenderLeftForLater, ItsRenderInFullIsChargedToTheContactWhoseMergeLeftIt) {
  struct Case {
    const char* name;
    bool relayed;
  };
  const Case cases[] = {
      {"the other contact's small edit lands it", true},
      {"the contact's own small edit lands it", false},
  };
  constexpr std::uint64_t kSmall = 512 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
    Hash root;
    ::testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(leave_card_lagging(d, &root));
    const std::uint64_t lagging = d.in_use();

    const std::vector<SyncItem> small{testing::card_edit(root, 9000, testing::set_field("title", cbor::Value::text("z")))};
    ASSERT_THAT(c.relayed ? pull_from_relay(d.store(), small) : pull_from_contact(d.store(), small, 1),
                ::testing::Each(Kind::Applied));
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d.files.lagging().empty());
    const std::uint64_t grown = d.in_use() - d.empty, contact = charged_to(d, kContact), relay = charged_to(d, kRelay);
    std::printf("%s: both files grew %ju bytes in all (%ju as it lands); the contact charged %ju, the other %ju\n",
                c.name, static_cast<std::uintmax_t>(grown), static_cast<std::uintmax_t>(d.in_use() - lagging),
                static_cast<std::uintmax_t>(contact), static_cast<std::uintmax_t>(relay));
    ASSERT_GT(d.in_use() - lagging, 4 * kSmall) << "the render in full should have grown the files";
    EXPECT_LE(relay, kSmall) << "the other contact was charged the first one's render";
    EXPECT_GE(contact + relay + kSmall, grown) << "grown and not charged";
    EXPECT_LE(contact, grown + kSmall);
  }
}

// The card left lagging, the other contact relays a large
// in-order edit, and the render in full fails once more: the edit's own
// rows go on the lagging ones, charged to the other contact, and the card
// lands at the next start, charged to the contact.
TEST(RenderLeftForLater, AnotherContactsChangeOnTheLaggingRowsIsChargedToIt) {
  constexpr std::uint64_t kSmall = 512 * 1024;
  constexpr std::size_t kText = 300000;
  testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
  Hash root;
  ::testing::internal::CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(leave_card_lagging(d, &root));

  const std::uint64_t before_relay = d.in_use();
  d.store().commit_order->before_render = [&d] { d.files.renderer->failures = 1; };
  const std::vector<SyncItem> relayed{
      testing::card_edit(root, 9000, testing::set_field("items.0.text", cbor::Value::text(std::string(kText, 'z'))))};
  ASSERT_THAT(pull_from_relay(d.store(), relayed), ::testing::Each(Kind::Applied));
  d.store().commit_order->before_render = nullptr;
  ASSERT_EQ(d.files.lagging(), std::set<Hash>{root});
  const std::uint64_t relay_grew = d.in_use() - before_relay, relay = charged_to(d, kRelay);
  d.restart();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(d.files.lagging().empty());
  const std::uint64_t grown = d.in_use() - d.empty, contact = charged_to(d, kContact);
  std::printf("the relayed edit grew both files %ju bytes, charged %ju to the other contact; in all both grew %ju, "
              "the contact charged %ju\n",
              static_cast<std::uintmax_t>(relay_grew), static_cast<std::uintmax_t>(relay),
              static_cast<std::uintmax_t>(grown), static_cast<std::uintmax_t>(contact));
  ASSERT_GT(relay_grew, kText);
  EXPECT_GE(relay + kText / 4, relay_grew) << "the other contact's rows were charged to another";
  EXPECT_LE(relay, relay_grew + kSmall);
  EXPECT_GE(contact + relay + kSmall, grown) << "grown and not charged";
  EXPECT_LE(contact, grown + kSmall);
}

}  // namespace stale_root_payer
}  // namespace velk::document
