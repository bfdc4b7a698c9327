// A contact at its bound (a thief with one of its devices can fill it) still
// has the removal of a signer its identity document lists taken here, when
// a signer listed there signs it: else the thief keeps writing as the
// contact. Nothing else of it is: a listing, a removal of nobody, a removed
// signer's entry, a plain edit. And such removals take at most a sixteenth
// of the bound more: a stream of them, each dated anew and none standing,
// ends refused within that margin.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "contact_at_bound.h"
#include "identity_log_fixture.h"

namespace velk::dashboard::testing {
namespace removal_past_bound {

using namespace contact_at_bound;

TEST(IdentityRemovalPastBound, OnlyAListedSignersRemovalOfAListedSignerIsTakenAtTheBound) {
  const struct Case {
    const char* name;
    std::uint8_t signer;
    cbor::Value update;
    bool removal_notes;
    Kind kind;
  } cases[] = {
      {"the removal of the stolen device", 1, remove_signer(2), true, Kind::Applied},
      {"the removal by the stolen device of itself", 2, remove_signer(2), true, Kind::Applied},
      {"a listing", 1, add_signer(4), false, Kind::OverBound},
      {"a removal of nobody", 1, remove_signer(5), false, Kind::OverBound},
      {"a removal by a removed signer", 3, remove_signer(2), true, Kind::OverBound},
      {"a plain edit", 1, retitle("Ann B"), false, Kind::OverBound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityLog log(1000, {signer_element(1), signer_element(2), signer_element(3)});
    log.take(log.edit(2000, 1, remove_signer(3), removal_of(3)));
    ASSERT_EQ(log.listed(), signer_ids({1, 2}));
    at_bound(log);
    const auto entry =
        log.edit(3000, c.signer, c.update, c.removal_notes ? removal_of(2) : decltype(removal_of(2)){});
    EXPECT_EQ(from_contact(log, {entry}), std::vector<Kind>{c.kind});
  }
}

TEST(IdentityRemovalPastBound, AStreamOfRemovalsThatDoNotStandEndsRefusedWithinTheMargin) {
  const IdentityLog log(1000, {signer_element(1)});
  log.take(log.edit(2000, 1, add_signer(2)));
  at_bound(log);
  const std::uint64_t margin = log.store->contact_bound.margin();
  // Signer 2 removes signer 1, again and again, each time dated anew before
  // its own listing: there it signs as no signer, so none of them stands.
  int taken = 0;
  Kind last = Kind::Applied;
  for (int i = 1; i < 1000 && last == Kind::Applied; ++i) {
    const auto kinds = from_contact(log, {log.edit(1000 + i, 2, remove_signer(1), removal_of(1))});
    ASSERT_EQ(kinds.size(), 1u);
    last = kinds.front();
    if (last == Kind::Applied) ++taken;
  }
  std::printf("%d removals taken past a bound of %ju; charged %ju past it, margin %ju\n", taken,
              static_cast<std::uintmax_t>(kBound), static_cast<std::uintmax_t>(charged(log) - kBound),
              static_cast<std::uintmax_t>(margin));
  EXPECT_EQ(log.listed(), signer_ids({1, 2})) << "a removal that does not stand took a signer off";
  EXPECT_GT(taken, 1) << "no removal was taken past the bound";
  EXPECT_EQ(last, Kind::OverBound) << "the stream never ended";
  // The last one taken may cross the margin by what it grew.
  EXPECT_LE(charged(log), kBound + margin + 16 * 1024);
  // Offered again, such a removal stays refused.
  EXPECT_EQ(from_contact(log, {log.edit(1999, 2, remove_signer(1), removal_of(1))}), std::vector<Kind>{Kind::OverBound});
}

}  // namespace removal_past_bound
}  // namespace velk::dashboard::testing
