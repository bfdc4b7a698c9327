// A contact (the phone 01, its tablet 02 and a new device 03, the tablet
// stolen) at its bound here. The thief, through the contact's link, has the
// tablet remove the phone (3000): on this device, which has not yet heard
// of the phone's removal of the tablet, it stands, so the phone is listed no
// more (and this core refuses its links). The phone's removal of the tablet
// (2500, before the thief's: the phone is senior) then comes through the
// same contact, relayed by the new device. It is the honest removal of
// the stolen device that the bound must not keep out: the phone's removal
// stands in the log, so taking it leaves the phone listed alone. The
// thief's removal comes before the bound is reached, or past it (as a
// listed signer's removal of a listed signer, within the margin). The
// controls: the phone's removal with no removal of the phone before it, and
// after the thief's removal with the bound not reached.
// Disabled: fails today. Whether a peer's entry may pass its bound is
// judged against the document as it stands here, which the thief's entries
// already changed: the phone is listed no more, so its removal is weighed
// as any edit and refused over the bound; the tablet stays.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "contact_at_bound.h"
#include "identity_log_fixture.h"

namespace velk::dashboard::testing {
namespace thief_removes_the_remover_past_the_bound {

using namespace contact_at_bound;

TEST(ThiefRemovesTheRemoverPastTheBound, DISABLED_TheHonestRemovalOfTheStolenDeviceIsStillTaken) {
  enum class Thief { None, BelowTheBound, BeforeTheBound, PastTheBound };
  const struct Case {
    const char* name;
    Thief thief;
    bool at_bound;
  } cases[] = {
      {"the control: no removal of the phone, at the bound", Thief::None, true},
      {"the control: the thief's removal of the phone, the bound not reached", Thief::BelowTheBound, false},
      {"the thief's removal of the phone, then the bound reached", Thief::BeforeTheBound, true},
      {"the bound reached, then the thief's removal of the phone", Thief::PastTheBound, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityLog log(1000, {signer_element(1)});
    log.take(log.edit(2000, 1, add_signer(2)));
    log.take(log.edit(2100, 1, add_signer(3)));
    const auto removes_phone = log.edit(3000, 2, remove_signer(1), removal_of(1));
    if (c.thief == Thief::BelowTheBound || c.thief == Thief::BeforeTheBound) {
      EXPECT_EQ(one_from_contact(log, removes_phone), Kind::Applied);
    }
    if (c.at_bound) at_bound(log);
    if (c.thief == Thief::PastTheBound) {
      EXPECT_EQ(one_from_contact(log, removes_phone), Kind::Applied);
    }
    EXPECT_EQ(log.listed(), c.thief == Thief::None ? signer_ids({1, 2, 3}) : signer_ids({2, 3}));
    EXPECT_EQ(one_from_contact(log, log.edit(2500, 1, remove_signer(2), removal_of(2))), Kind::Applied);
    EXPECT_EQ(hex_ids(log.listed()), hex_ids(signer_ids({1, 3}))) << "the stolen tablet keeps the identity";
  }
}

// The same contact (the phone 01 and the laptop 02, stolen) at its bound
// here. The thief shows this device alone that the laptop listed a key of
// its own (09, 1200) and then left the list: the laptop takes itself off,
// or 09 takes it off (1500). The phone, which saw none of it, removes the
// laptop (2000), keeping nothing: that passes over the laptop's listing of
// 09, so 09 is no signer and the phone is listed alone. Here, though, the
// laptop is not listed now, so the removal is weighed as an edit that
// changes nothing. The control: the bound not reached.
// Disabled: fails today. The removal is refused over the bound and 09
// stays a signer.
TEST(ThiefRemovesTheRemoverPastTheBound, DISABLED_TheRemovalOfADeviceThatLeftTheListStillTakesItsKeyOff) {
  for (const std::uint8_t leaves_by : {std::uint8_t{2}, std::uint8_t{9}}) {
    SCOPED_TRACE(leaves_by == 2 ? "the laptop takes itself off" : "09 takes the laptop off");
    for (const bool bound : {false, true}) {
      SCOPED_TRACE(bound ? "at the bound" : "the control: the bound not reached");
      const IdentityLog log(1000, {signer_element(1)});
      log.take(log.edit(1100, 1, add_signer(2)));
      EXPECT_EQ(one_from_contact(log, log.edit(1200, 2, add_signer(9))), Kind::Applied);
      EXPECT_EQ(one_from_contact(log, log.edit(1500, leaves_by, remove_signer(2), removal_of(2))), Kind::Applied);
      EXPECT_EQ(log.listed(), signer_ids({1, 9}));
      if (bound) at_bound(log);
      EXPECT_EQ(one_from_contact(log, log.edit(2000, 1, remove_signer(2), removal_of(2))), Kind::Applied);
      EXPECT_EQ(hex_ids(log.listed()), hex_ids(signer_ids({1}))) << "the thief's key stays a signer";
    }
  }
}

}  // namespace thief_removes_the_remover_past_the_bound
}  // namespace velk::dashboard::testing
