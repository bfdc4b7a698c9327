// A contact's identity document with a long history of large entries: one
// small entry its peer relays, dated before them all, has the history
// replayed beside the store's turn, the identity rule judging the whole
// log (a removal dated so would change what counts). The rule walks the
// log a page at a time and keeps what each entry tells it, not the entry:
// the merge holds little more for a much longer log.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "contact_at_bound.h"
#include "heap_peak.h"
#include "identity_log_fixture.h"

namespace velk::dashboard::testing::long_identity_early_entry {
namespace {

constexpr std::size_t kNoteBytes = 50000;

cbor::Value set_note(int i) {
  return cbor::Value::map({{cbor::Value::text("$set"),
                            cbor::Value::map({{cbor::Value::text("note"),
                                               cbor::Value::text(std::string(kNoteBytes, static_cast<char>('a' + i % 26)))}})}});
}

// Ann's identity, its phone's `notes` entries after the genesis each
// setting a note of kNoteBytes bytes, dated 2000, 2002, ...
struct NotedIdentity {
  IdentityLog log{100, {signer_element(1)}};
  explicit NotedIdentity(int notes) {
    for (int i = 0; i < notes; ++i) log.take(log.edit(2000 + 2 * i, 1, set_note(i)));
  }
};

struct EarlyEntry {
  std::int64_t peak = 0;  // the heap's peak above its start while it is taken
  int runs = 0;           // merges beside the store's turn
};

// A copy of `history` takes a retitle its contact relays, dated before all
// of its notes.
EarlyEntry early_retitle_into_copy(NotedIdentity& history) {
  IdentityLog device(100, {signer_element(1)});
  device.open_copy_of(history.log);
  EarlyEntry taken;
  device.store->merges.beside_turn = [&taken](const document::Hash&) { ++taken.runs; };
  const document::SyncItem early = device.edit(1500, 1, retitle("Ann B"));
  {
    document::testing::HeapPeak counting;
    EXPECT_EQ(contact_at_bound::one_from_contact(device, early), contact_at_bound::Kind::Applied);
    taken.peak = counting.above_start();
  }
  EXPECT_EQ(device.name(), "Ann B");
  return taken;
}

TEST(LongIdentityEarlyEntry, HoldsAFractionOfWhatALongerLogAdds) {
  constexpr int kShort = 20, kLong = 400;
  const std::int64_t more_log = std::int64_t{kLong - kShort} * static_cast<std::int64_t>(kNoteBytes);
  NotedIdentity short_history(kShort), long_history(kLong);
  const EarlyEntry in_long = early_retitle_into_copy(long_history), in_short = early_retitle_into_copy(short_history);
  EXPECT_EQ(in_long.runs, 1) << "not merged beside the turn";
  EXPECT_EQ(in_short.runs, 1) << "not merged beside the turn";
  std::printf("the heap peaked %jd bytes over %d notes, %jd over %d (the log holds %jd bytes more)\n",
              static_cast<std::intmax_t>(in_short.peak), kShort, static_cast<std::intmax_t>(in_long.peak), kLong,
              static_cast<std::intmax_t>(more_log));
  EXPECT_LT(in_long.peak - in_short.peak, more_log / 4) << "the merge held the whole log";
}

}  // namespace
}  // namespace velk::dashboard::testing::long_identity_early_entry
