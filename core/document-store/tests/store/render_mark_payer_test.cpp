// Who pays for a render whose mark is still on disk when another change of
// the root comes: each contact pays what its own entries make the files
// grow, and a render the identity's own devices cause is no contact's,
// whoever the root's mark named before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"
#include "velk/document/store_ops/edit.h"

namespace velk::document {
namespace render_mark_payer {

using testing::kContact;
using testing::kPulling;
using Kind = PulledEntryOutcome::Kind;

// A second contact, which relays the first contact's card.
const Bytes kSecond(32, 0xd6);

std::vector<Kind> pull_as(DocumentStore& store, const Bytes& peer, const std::vector<SyncItem>& items) {
  std::vector<Kind> kinds;
  for (const auto& o : inject_pulled_entries(store, kPulling, items, false, nullptr, PulledFrom{peer, nullptr})) {
    kinds.push_back(o.kind);
  }
  return kinds;
}

std::uint64_t usage_of(testing::ChargedDevice& d, const Bytes& peer) {
  return d.files.db->contact_usage(peer).value().bytes;
}

SyncItem item_text_at(const Hash& root, std::int64_t time, std::size_t size, char fill) {
  return testing::card_edit(root, time, testing::set_field("items.0.text", cbor::Value::text(std::string(size, fill))));
}

// The contact's card, its one item renumbered 80 times (2000 .. 2079).
void pull_long_card(testing::ChargedDevice& d, Hash* root) {
  std::vector<SyncItem> card{testing::card_genesis(1, root, "long")};
  for (int j = 0; j < 80; ++j) card.push_back(testing::renumbered(*root, 2000 + j, 1, j + 1));
  ASSERT_THAT(pull_as(d.store(), kContact, card), ::testing::Each(Kind::Applied));
}

struct MergeCharges {
  std::uint64_t first = 0;   // the first contact's charge for what came after its card
  std::uint64_t second = 0;  // the second contact's
  std::uint64_t grown = 0;   // what both files grew by meanwhile
};

// An edit dated 1500 makes the item 80,000 bytes, sent by `first_sender`
// (the contact, or this identity's own device): its merge renders about
// 6 MB again, and with `lagging` that render and the render in full after
// it fail. Then the second contact sends an edit dated 2078 making the item
// 1 MB: its merge lands on the card.
MergeCharges charges_of_second_merge(const Bytes& first_sender, bool lagging) {
  testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
  Hash root;
  ::testing::internal::CaptureStderr();
  pull_long_card(d, &root);
  const std::uint64_t card_charge = usage_of(d, kContact), before = d.in_use();
  d.files.renderer->failures = lagging ? 2 : 0;
  EXPECT_THAT(pull_as(d.store(), first_sender, {item_text_at(root, 1500, 80000, 'y')}), ::testing::Each(Kind::Applied));
  EXPECT_EQ(d.files.lagging().empty(), !lagging);
  EXPECT_THAT(pull_as(d.store(), kSecond, {item_text_at(root, 2078, 1000000, 'z')}), ::testing::Each(Kind::Applied));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.files.lagging().empty());
  return {usage_of(d, kContact) - card_charge, usage_of(d, kSecond), d.in_use() - before};
}

// The second contact's merge lands the render the first change left for
// later (its mark naming the first contact, or no one); the control, the
// same changes on a card that does not lag.
TEST(RenderMarkPayer, AMergeLandingARenderLeftForLaterIsChargedOnlyItsOwnRows) {
  struct Case {
    const char* name;
    const Bytes& first_sender;
  };
  const Case cases[] = {
      {"the first contact's merge left it", kContact},
      {"this identity's own device's merge left it", kPulling},
  };
  constexpr std::uint64_t kSlack = 512 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MergeCharges lagging = charges_of_second_merge(c.first_sender, true);
    const MergeCharges control = charges_of_second_merge(c.first_sender, false);
    std::printf("%s: first contact charged %ju (%ju without the lag), second %ju (%ju); files grew %ju (%ju)\n",
                c.name, static_cast<std::uintmax_t>(lagging.first), static_cast<std::uintmax_t>(control.first),
                static_cast<std::uintmax_t>(lagging.second), static_cast<std::uintmax_t>(control.second),
                static_cast<std::uintmax_t>(lagging.grown), static_cast<std::uintmax_t>(control.grown));
    ASSERT_GT(control.second, 2 * kSlack) << "the second contact's merge should grow the files";
    EXPECT_LE(lagging.first, control.first + kSlack) << "the first contact was charged the second one's rows";
    EXPECT_LE(lagging.second, control.second + kSlack) << "the second contact was charged the render left for later";
    EXPECT_GE(lagging.second + kSlack, control.second) << "the second contact's rows were charged to another";
    if (c.first_sender == kContact) {
      EXPECT_GE(lagging.first + lagging.second + kSlack, lagging.grown) << "grown and not charged";
    }
  }
}

// The contact's card of one item that anyone may change, renumbered 80
// times.
void pull_shared_card(testing::ChargedDevice& d, Hash* root) {
  Document g;
  g.set("_type", cbor::Value::text("card"));
  g.set("uid", cbor::Value::bytes(kContact));
  g.set("time", cbor::Value::integer(1000));
  g.set("title", cbor::Value::text("shared"));
  g.set("items", cbor::Value::array({cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text("i0")},
                                                        {cbor::Value::text("n"), cbor::Value::integer(0)},
                                                        {cbor::Value::text("text"), cbor::Value::text("x")}})}));
  g.set("write", cbor::Value::map({{cbor::Value::text("*"),
                                    cbor::Value::map({{cbor::Value::text("allow"), cbor::Value::text("any")}})}}));
  const SyncItem genesis = testing::contact_entry(g, 1000);
  *root = genesis.hash;
  std::vector<SyncItem> card{genesis};
  for (int j = 0; j < 80; ++j) card.push_back(testing::renumbered(*root, 2000 + j, 1, j + 1));
  ASSERT_THAT(pull_as(d.store(), kContact, card), ::testing::Each(Kind::Applied));
}

// Right after the contact's card renders (its mark, naming the contact, not
// yet cleared), the user edits it in order, making the item 1 MB. The
// edit's render goes through, or fails and lands at once in full, or fails
// again and lands at the next start: never on the contact.
TEST(RenderMarkPayer, TheUsersChangeIsChargedToNoContactWhateverTheMarkNamed) {
  struct Case {
    const char* name;
    int failures;
    bool restart;
  };
  const Case cases[] = {
      {"its render goes through", 0, false},
      {"its render fails and lands in full at once", 1, false},
      {"its render in full fails too and lands at the next start", 2, true},
  };
  constexpr std::uint64_t kSlack = 256 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
    Hash root;
    ::testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(pull_shared_card(d, &root));
    const std::uint64_t card_charge = d.charged(), before = d.in_use();
    d.files.renderer->failures = c.failures;
    ASSERT_TRUE(edit(d.store(), testing::by(root),
                     testing::set_field("items.0.text", cbor::Value::text(std::string(1000000, 'o'))), kPulling, 9000));
    EXPECT_EQ(d.files.lagging().empty(), c.failures < 2);
    if (c.restart) d.restart();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d.files.lagging().empty());
    std::printf("%s: the files grew %ju, the contact charged %ju more\n", c.name,
                static_cast<std::uintmax_t>(d.in_use() - before), static_cast<std::uintmax_t>(d.charged() - card_charge));
    ASSERT_GT(d.in_use() - before, 2 * kSlack) << "the user's edit should grow the files";
    EXPECT_LE(d.charged(), card_charge + kSlack) << "the user's render was charged to the contact";
  }
}

}  // namespace render_mark_payer
}  // namespace velk::document
