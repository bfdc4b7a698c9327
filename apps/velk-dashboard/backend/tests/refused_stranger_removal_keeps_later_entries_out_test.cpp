// A stranger's entry the identity's write rules refuse where it stands
// counts for nothing: what it would have removed must not keep out the
// entries that count without it. Ann's phone (01) opens her document to any
// writer at 3000 and closes it again at 3200, the closing reaching one
// device late. In the open window, as that device saw it, a stranger dated
// 3500 removes her tablet (02). At 3600 the tablet opens the document to
// any writer, and at 3700 a friend writes it. The stranger's entry never
// counts, so the tablet's opening and the friend's entry count on every
// device, the one that took the stranger's entry before the closing too.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_entry_by_another.h"
#include "identity_log_fixture.h"

namespace velk::dashboard::testing {
namespace {

TEST(RefusedStrangerRemoval, KeepsNoLaterEntryOut) {
  const Bytes stranger(32, 0x77);
  const Bytes friend_uid(32, 0x55);
  struct Case {
    const char* what;
    cbor::Value by_friend;
    std::set<Bytes> listed;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"the friend renames Ann", retitle("Annie"), signer_ids({1, 2}), "Annie"},
      {"the friend sets another field",
       cbor::Value::map({{cbor::Value::text("$set"),
                          cbor::Value::map({{cbor::Value::text("status"), cbor::Value::text("away")}})}}),
       signer_ids({1, 2}),
       "Ann"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool closing_late : {false, true}) {
      SCOPED_TRACE(closing_late ? "the closing arrives last" : "the stranger's entry arrives last");
      IdentityLog log(1000, {signer_element(1), signer_element(2)});
      const auto opened = log.edit(3000, 1, set_write_rules("any"));
      const auto closed = log.edit(3200, 1, set_write_rules("hash"));
      const auto by_stranger = written_by(log, stranger, 3500, remove_signer(2));
      const auto tablet_opens = log.edit(3600, 2, set_write_rules("any"));
      const auto by_friend = written_by(log, friend_uid, 3700, c.by_friend);
      const std::vector<const document::SyncItem*> arrival =
          closing_late ? std::vector<const document::SyncItem*>{&opened, &by_stranger, &tablet_opens, &by_friend, &closed}
                       : std::vector<const document::SyncItem*>{&opened, &closed, &tablet_opens, &by_friend, &by_stranger};
      // Then every entry offered again, as the next pull does.
      for (int pass = 0; pass < 2; ++pass) {
        for (const auto* item : arrival) {
          auto outcome = document::inject(*log.store, *item, log.uid);
          ASSERT_TRUE(outcome.ok()) << outcome.error().display();
        }
      }

      EXPECT_EQ(log.listed(), c.listed);
      EXPECT_EQ(log.name(), c.name);
      const auto history = log.history();
      EXPECT_FALSE(history.passed_over.contains(tablet_opens.hash)) << "the tablet's opening does not count";
      EXPECT_FALSE(history.passed_over.contains(by_friend.hash)) << "the friend's entry does not count";
      ASSERT_TRUE(history.signers.contains(signer_id(2)));
      EXPECT_TRUE(history.signers.at(signer_id(2)).current) << "the stranger removed the tablet";
    }
  }
}

// The same without a stranger: the phone makes the signer list unchangeable
// at 3000, that entry reaching one device late; the tablet's removal of the
// desktop (04) at 3500 is refused there once it arrives. At 3600 the
// desktop opens the document to any writer and at 3700 a friend renames
// Ann: both count on every device.
TEST(RefusedSignerRemoval, KeepsNoLaterEntryOut) {
  const cbor::Value locked = cbor::Value::map(
      {{cbor::Value::text("$set"),
        cbor::Value::map({{cbor::Value::text("write"),
                           cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("hash")},
                                             {cbor::Value::text("$delete"), cbor::Value::text("hash")},
                                             {cbor::Value::text("signers"),
                                              cbor::Value::map({{cbor::Value::text("immutable"),
                                                                 cbor::Value::boolean(true)}})}})}})}});
  for (const bool lock_late : {false, true}) {
    SCOPED_TRACE(lock_late ? "the lock arrives last" : "the tablet's removal arrives last");
    IdentityLog log(1000, {signer_element(1), signer_element(2), signer_element(4)});
    const auto lock = log.edit(3000, 1, locked);
    const auto tablet_removes = log.edit(3500, 2, remove_signer(4), {{kKeptEntries, cbor::Value::array({})}});
    const auto desktop_opens = log.edit(3600, 4, set_write_rules("any"));
    const auto by_friend = written_by(log, Bytes(32, 0x55), 3700, retitle("Annie"));
    const std::vector<const document::SyncItem*> arrival =
        lock_late ? std::vector<const document::SyncItem*>{&tablet_removes, &desktop_opens, &by_friend, &lock}
                  : std::vector<const document::SyncItem*>{&lock, &desktop_opens, &by_friend, &tablet_removes};
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto* item : arrival) {
        auto outcome = document::inject(*log.store, *item, log.uid);
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      }
    }

    EXPECT_EQ(log.listed(), signer_ids({1, 2, 4}));
    EXPECT_EQ(log.name(), "Annie");
    const auto history = log.history();
    EXPECT_FALSE(history.passed_over.contains(desktop_opens.hash)) << "the desktop's opening does not count";
    EXPECT_FALSE(history.passed_over.contains(by_friend.hash)) << "the friend's entry does not count";
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
