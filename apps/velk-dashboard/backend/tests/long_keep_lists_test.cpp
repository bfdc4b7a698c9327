// A contact's identity document whose long history is of removals that
// each name many entries to keep (a removal's "keep" is a note beside the
// update, not an edit of the signer list, so no proof's size bounds it).
// One small entry its peer relays, dated before them all, has the history
// replayed beside the store's turn. Walked a page at a time, the rule is to
// hold about what each entry tells it, a few MiB whatever the history's
// length, and to read each keep list a few times, not at each of the many
// replays of the answer: the entry changes a title.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "contact_at_bound.h"
#include "heap_peak.h"
#include "identity_log_fixture.h"

namespace velk::dashboard::testing::long_keep_lists {
namespace {

constexpr int kKept = 8000;  // hashes each removal names to keep
constexpr int kShort = 2, kLong = 24;

// The phone (01) removes the tablet (02) again and again, each time naming
// `kept` made-up entries to keep.
struct KeptIdentity {
  IdentityLog log{100, {signer_element(1), signer_element(2)}};
  KeptIdentity(int removals, int kept) {
    for (int i = 0; i < removals; ++i) {
      cbor::Array hashes;
      for (int k = 0; k < kept; ++k) {
        Bytes hash(32, static_cast<std::uint8_t>(i));
        hash[0] = static_cast<std::uint8_t>(k);
        hash[1] = static_cast<std::uint8_t>(k >> 8);
        hashes.push_back(cbor::Value::bytes(std::move(hash)));
      }
      log.take(log.edit(2000 + 2 * i, 1, retitle("Ann " + std::to_string(i)),
                        {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(signer_id(2))})},
                         {kKeptEntries, cbor::Value::array(std::move(hashes))}}));
    }
  }
};

struct Cost {
  std::int64_t held = 0;         // the heap's peak above its start, in bytes
  std::int64_t allocations = 0;  // blocks allocated
};

// What a device holding a copy of `history` spends taking a retitle dated
// before all of it, relayed by a contact.
Cost early_retitle_into_copy(KeptIdentity& history) {
  IdentityLog device(100, {signer_element(1), signer_element(2)});
  device.open_copy_of(history.log);
  const document::SyncItem early = device.edit(1500, 1, retitle("Ann B"));
  document::testing::HeapPeak counting;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(contact_at_bound::one_from_contact(device, early), contact_at_bound::Kind::Applied);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("the early entry was taken in %jd ms\n", static_cast<std::intmax_t>(took.count()));
  return Cost{counting.above_start(), counting.allocations()};
}

class LongKeepLists : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    short_history_ = std::make_unique<KeptIdentity>(kShort, kKept);
    long_history_ = std::make_unique<KeptIdentity>(kLong, kKept);
  }
  static void TearDownTestSuite() {
    short_history_.reset();
    long_history_.reset();
  }
  static std::unique_ptr<KeptIdentity> short_history_, long_history_;
};

std::unique_ptr<KeptIdentity> LongKeepLists::short_history_, LongKeepLists::long_history_;

TEST_F(LongKeepLists, HoldsAFractionOfWhatALongerLogAdds) {
  const std::int64_t more_log = std::int64_t{kLong - kShort} * kKept * 34;
  const std::int64_t in_long = early_retitle_into_copy(*long_history_).held;
  const std::int64_t in_short = early_retitle_into_copy(*short_history_).held;
  std::printf("the heap peaked %jd bytes over %d removals, %jd over %d (the log holds about %jd bytes more)\n",
              static_cast<std::intmax_t>(in_short), kShort, static_cast<std::intmax_t>(in_long), kLong,
              static_cast<std::intmax_t>(more_log));
  EXPECT_LT(in_long - in_short, more_log / 4) << "the rule held the whole log, and more";
}

// The control: the same removals naming nothing to keep. Reading a keep
// list allocates a block for each hash it names. The store and the rule
// read each envelope whole a dozen times or so in all: the rule, for each
// answer the store asks of it, once to find what the entry tells and once
// for the store's verdict on it where it stands (the same in every replay
// here); the store, to write the root. Read at each of the replays of an
// answer (some thirty here), it would be a hundred times.
TEST_F(LongKeepLists, ReadsEachKeepListAFewTimesNotAtEachReplay) {
  KeptIdentity control(kLong, 0);
  const std::int64_t with_lists = early_retitle_into_copy(*long_history_).allocations;
  const std::int64_t without = early_retitle_into_copy(control).allocations;
  const std::int64_t one_reading = std::int64_t{kLong} * kKept;
  std::printf("taking the early entry allocated %jd blocks over removals keeping %d entries each, %jd without\n",
              static_cast<std::intmax_t>(with_lists), kKept, static_cast<std::intmax_t>(without));
  EXPECT_LT(with_lists - without, 32 * one_reading) << "the keep lists were read at each replay";
}

}  // namespace
}  // namespace velk::dashboard::testing::long_keep_lists
