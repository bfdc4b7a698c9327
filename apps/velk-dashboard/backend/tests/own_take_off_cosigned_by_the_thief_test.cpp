// The phone (01) lists the tablet (02, 900); then the phone, stolen, takes
// itself off (1000), and its thief shows that to every device, so no one
// removes the phone. The tablet lists the laptop (03, 1100) and, the laptop
// stolen by the same thief, removes it (4000), keeping nothing. The thief
// withholds two entries: the laptop lists the phone again (2000) and the
// phone removes the tablet (3000), keeping the tablet's listing of the
// laptop. The phone took itself off, so listed again by the laptop it is no
// more senior than the laptop: the tablet's removal ranks first and stands,
// and the withheld entries change nothing (02 listed, the phone off at
// 1000, the laptop removed at 4000). The take-off also carries the laptop's
// signature: a copy of it handed out later, or as first written. The
// laptop was not listed there (and its removal passes that signature over),
// so the signature counts for nothing and the entry is still the phone's
// own take-off. The control: the take-off as the phone alone signed it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::own_take_off_cosigned_by_the_thief {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(OwnTakeOffCosignedByTheThief, LeavesThePhoneJuniorToItsLister) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem takes_itself_off = maker.edit(1000, 1, remove_signer(1), removal_of(1));
  document::SyncItem cosigned = takes_itself_off;
  cosigned.signatures->push_back(signature_of(maker, 3));
  const document::SyncItem lists_laptop = maker.edit(1100, 2, add_signer(3));
  const std::vector<document::SyncItem> withheld{maker.edit(2000, 3, add_signer(1)),
                                                 maker.edit(3000, 1, remove_signer(2), removal_of(2, {&lists_laptop}))};
  enum class TakeOff { AsSigned, CopyCosigned, OnlyCosigned };
  for (const TakeOff take_off : {TakeOff::AsSigned, TakeOff::CopyCosigned, TakeOff::OnlyCosigned}) {
    SCOPED_TRACE(take_off == TakeOff::AsSigned       ? "the control: the take-off as the phone signed it"
                 : take_off == TakeOff::CopyCosigned ? "a copy of the take-off co-signed by the laptop handed out"
                                                     : "the take-off co-signed by the laptop from the start");
    const std::vector<document::SyncItem> honest{maker.edit(900, 1, add_signer(2)),
                                                 take_off == TakeOff::OnlyCosigned ? cosigned : takes_itself_off,
                                                 lists_laptop, maker.edit(4000, 2, remove_signer(3), removal_of(3))};
    std::vector<document::SyncItem> thiefs = withheld;
    if (take_off == TakeOff::CopyCosigned) thiefs.push_back(cosigned);
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [](const IdentityLog& device) {
      expect_ends_with(device, {2}, {{1, 1000}, {3, 4000}});
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::own_take_off_cosigned_by_the_thief
