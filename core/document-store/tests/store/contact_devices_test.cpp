// A contact's devices pull at once, each its own reply, each through its own
// link: what they make ds.db and rendered.db grow together stays within the
// one bound the contact has, as when they pull one after the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"

namespace velk::document {
namespace contact_devices {

using testing::kContact;
using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

constexpr std::uint64_t kBound = std::uint64_t{26} << 20;
constexpr int kDevices = 6;
// Pages SQLite adds beside what is charged: the charges' own rows, marks.
constexpr std::uint64_t kSlack = 256 * 1024;

// Holds each run's replay until every device's run has reached its own, so
// that each weighs its merge before any of them renders. Later replays (a
// run that starts over) pass.
class AllReplaying {
 public:
  void arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return arrived_ >= kDevices; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

// Six cards of the contact, each with one item edited 150 times in order;
// then each device's reply carries one edit of its own card dated before
// all of those, making the item 80,000 bytes: each merge renders the item's
// whole history again, about 12 MB.
TEST(ContactDevices, TogetherTheyStayWithinTheContactsOneBound) {
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "at once" : "one after the other");
    testing::ChargedDevice d(kBound);
    std::vector<SyncItem> larger;
    ::testing::internal::CaptureStderr();
    for (int c = 0; c < kDevices; ++c) {
      Hash root;
      std::vector<SyncItem> card{testing::card_genesis(1, &root, "card " + std::to_string(c))};
      for (int j = 0; j < 150; ++j) card.push_back(testing::renumbered(root, 2000 + j, 1, j + 1));
      ASSERT_THAT(pull_from_contact(d.store(), card, 50), ::testing::Each(Kind::Applied));
      larger.push_back(testing::card_edit(root, 1500, testing::set_field("items.0.text",
                                                                         cbor::Value::text(std::string(80000, 'y')))));
    }
    std::vector<std::vector<Kind>> kinds(kDevices);
    if (at_once) {
      AllReplaying all;
      d.store().merges.beside_turn = [&all](const Hash&) { all.arrive(); };
      std::vector<std::thread> devices;
      for (int c = 0; c < kDevices; ++c) {
        devices.emplace_back([&, c] { kinds[c] = pull_from_contact(d.store(), {&larger[c], 1}, 1); });
      }
      for (auto& device : devices) device.join();
    } else {
      for (int c = 0; c < kDevices; ++c) kinds[c] = pull_from_contact(d.store(), {&larger[c], 1}, 1);
    }
    (void)::testing::internal::GetCapturedStderr();
    int taken = 0;
    for (const auto& k : kinds) {
      ASSERT_EQ(k.size(), 1u);
      EXPECT_THAT(k.front(), ::testing::AnyOf(Kind::Applied, Kind::OverBound));
      taken += k.front() == Kind::Applied;
    }
    const std::uint64_t grown = d.in_use() - d.empty, charged = d.charged();
    std::printf("%s: %d of %d taken; both files use %ju bytes more (%ju on disk), %ju charged, bound %ju\n",
                at_once ? "six devices at once" : "one after the other", taken, kDevices,
                static_cast<std::uintmax_t>(grown), static_cast<std::uintmax_t>(d.on_disk()),
                static_cast<std::uintmax_t>(charged), static_cast<std::uintmax_t>(kBound));
    EXPECT_GE(taken, 1);
    EXPECT_LE(grown, kBound + kSlack) << "the devices together went past the contact's bound";
    EXPECT_LE(charged, kBound + kSlack);
    EXPECT_GE(charged + kSlack, grown) << "grown and not charged";
    EXPECT_TRUE(d.store().reservations->by_root.empty()) << "a run kept what it set aside";
  }
}

}  // namespace contact_devices
}  // namespace velk::document
