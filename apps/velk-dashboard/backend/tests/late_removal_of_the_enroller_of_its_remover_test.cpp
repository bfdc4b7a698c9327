// The phone (01) lists the tablet (02, 900), the old device (05, 950) and
// the laptop (03, 1000); the new device (06, 1050) is enrolled by the
// tablet (or by the phone); the laptop retitles (1100). The tablet (or the
// phone) removes the stolen old device (2000, keeping nothing); the new
// device removes the stolen laptop (4000, keeping the retitle). Withheld by
// the laptop's thief: a removal of the device that enrolled the new one,
// signed after the laptop was removed. It passes over that device's
// listing of the new device, so where it is tried the new device's removal
// of the laptop counts for nothing; but the laptop, listed after the
// device that enrolled its remover, may not come back by removing it, nor
// bring the old device back by unseating the removal of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"
#include "new_device_removes_the_laptop.h"

namespace velk::dashboard::testing::late_removal_of_the_enroller_of_its_remover {
namespace {

constexpr std::int64_t kGenesisTime = 100;

struct Case {
  const char* name;
  std::int64_t laptop_removes_at;
  // The device that enrolls the new one, removes the old device, and that
  // the laptop's thief removes: the tablet (02) or the phone (01).
  std::uint8_t enroller = 2;
  // The phone sets the list again (1060) to all five devices: a second
  // listing of the new device, by a device the laptop does not remove.
  bool phone_sets_the_list = false;
  // The old device's thief co-signs the laptop's removal.
  bool old_device_cosigns = false;
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const NewDeviceRemovesTheLaptop history(maker, c.enroller);
  std::vector<document::SyncItem> honest = history.honest();
  honest.push_back(maker.edit(2000, c.enroller, remove_signer(5), removal_of(5)));
  if (c.phone_sets_the_list) honest.push_back(maker.edit(1060, 1, set_signer_list({1, 2, 5, 3, 6})));
  // Removing the phone, the thief keeps the phone's listing of the laptop
  // (else the removal would unlist its own signer).
  std::vector<const document::SyncItem*> kept;
  if (c.enroller == 1) kept.push_back(&history.lists_laptop);
  document::SyncItem removes_enroller =
      maker.edit(c.laptop_removes_at, 3, remove_signer(c.enroller), removal_of(c.enroller, kept));
  if (c.old_device_cosigns) removes_enroller.signatures->push_back(signature_of(maker, 5));
  offer_with_thiefs_entry_first_and_last(kGenesisTime, honest, removes_enroller, [](const IdentityLog& device) {
    expect_ends_with(device, {1, 2, 6}, {{5, 2000}, {3, 4000}});
    EXPECT_EQ(device.name(), "Ann's laptop");
  });
}

TEST(LateRemovalOfTheEnrollerOfItsRemover, BringsBackNeitherStolenDevice) {
  for (const Case& c : std::vector<Case>{
           {"the laptop removes the tablet at 4500", 4500},
           {"the laptop removes the tablet at 9000", 9000},
           {"the old device co-signs it", 4500, 2, false, true},
           {"the phone lists the new device again", 4500, 2, true},
           {"the phone enrolls the new device; the laptop removes the phone", 4500, 1},
       }) {
    check(c);
  }
}

// The thief also signs a copy of the new device's removal of the laptop
// with a key its late removal takes off beside the tablet (a key the
// laptop listed, or the old device's): passing over that signature leaves
// the new device's standing, and the new device, enrolled by the tablet,
// is no key of the thief's.
TEST(LateRemovalOfTheEnrollerOfItsRemover, ACosignatureItTakesOffGivesTheLaptopNothing) {
  struct Cosigner {
    const char* name;
    std::uint8_t key;
    bool listed_by_the_laptop;
  };
  for (const Cosigner& c : {Cosigner{"a key the laptop listed", 9, true}, Cosigner{"the old device", 5, false}}) {
    SCOPED_TRACE(c.name);
    const IdentityLog maker(kGenesisTime, {signer_element(1)});
    const NewDeviceRemovesTheLaptop history(maker);
    std::vector<document::SyncItem> honest = history.honest();
    honest.push_back(maker.edit(2000, 2, remove_signer(5), removal_of(5)));
    std::vector<document::SyncItem> thiefs;
    if (c.listed_by_the_laptop) thiefs.push_back(maker.edit(1060, 3, add_signer(c.key)));
    document::SyncItem cosigned = history.removes_laptop;
    cosigned.signatures->push_back(signature_of(maker, c.key));
    thiefs.push_back(cosigned);
    thiefs.push_back(maker.edit(4500, 3, set_signer_list({1, 3}),
                                {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(signer_id(2)),
                                                                       cbor::Value::bytes(signer_id(c.key))})},
                                 {kKeptEntries, cbor::Value::array({})}}));
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [](const IdentityLog& device) {
      expect_ends_with(device, {1, 2, 6}, {{5, 2000}, {3, 4000}});
      EXPECT_EQ(device.name(), "Ann's laptop");
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::late_removal_of_the_enroller_of_its_remover
