// The record of contacts this device learnt from the owner's documents:
// what the page tells the owner about until the contact links here.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "velk/dashboard/contact_removals.h"
#include "velk/dashboard/contacts_learnt.h"
#include "velk/dashboard/identity_deletion.h"
#include "velk/dashboard/identity_views.h"

namespace velk::dashboard::testing {
namespace {

namespace fs = std::filesystem;

class ContactsLearntTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/velk-learnt-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

const Bytes ann(32, 0xA1), cy(32, 0xC1);
const std::string bob(64, 'b'), erin(64, 'e');

TEST_F(ContactsLearntTest, ALearntContactStaysUntilItLinksWithThisDevice) {
  note_contact_learnt(dir_, {hex_encode(ann), bob}, 10);
  note_contact_learnt(dir_, {hex_encode(ann), erin}, 20);
  note_contact_learnt(dir_, {hex_encode(cy), bob}, 30);
  EXPECT_EQ(contacts_learnt(dir_, ann), (std::set<std::string>{bob, erin}));

  // Bob links with Ann here; Cy's record of Bob and Ann's of Erin stay.
  note_contact_linked(dir_, {hex_encode(ann), bob});
  EXPECT_EQ(contacts_learnt(dir_, ann), std::set<std::string>{erin});
  EXPECT_EQ(contacts_learnt(dir_, cy), std::set<std::string>{bob});
  // A link with a contact the record does not hold changes nothing.
  note_contact_linked(dir_, {hex_encode(cy), erin});
  EXPECT_EQ(contacts_learnt(dir_, cy), std::set<std::string>{bob});
  // The removals' record beside it is apart.
  EXPECT_TRUE(removals_carried_out(dir_).empty());
}

TEST_F(ContactsLearntTest, AnUnreadableRecordOrNoStateFolderReadsAsNothingLearnt) {
  std::ofstream(dir_ / "contacts-learnt.cbor") << "not cbor";
  EXPECT_TRUE(contacts_learnt(dir_, ann).empty());
  note_contact_learnt(dir_, {hex_encode(ann), bob}, 10);
  EXPECT_EQ(contacts_learnt(dir_, ann), std::set<std::string>{bob});
  note_contact_learnt({}, {hex_encode(ann), erin}, 10);
  EXPECT_TRUE(contacts_learnt({}, ann).empty());
}

// An identity deleted here leaves nothing in either record that a later
// join of it would read; another identity's pairs stay.
TEST_F(ContactsLearntTest, ADeletedIdentityLeavesNoPairsBehind) {
  note_contact_learnt(dir_, {hex_encode(ann), bob}, 10);
  note_contact_learnt(dir_, {hex_encode(cy), bob}, 30);
  note_removal_carried_out(dir_, {hex_encode(ann), erin}, 40);
  note_removal_carried_out(dir_, {hex_encode(cy), erin}, 50);
  forget_deleted_identity(dir_, ann);
  EXPECT_TRUE(contacts_learnt(dir_, ann).empty());
  EXPECT_EQ(contacts_learnt(dir_, cy), std::set<std::string>{bob});
  EXPECT_EQ(removals_carried_out(dir_), (std::map<ContactPair, std::int64_t>{{{hex_encode(cy), erin}, 50}}));
}

}  // namespace
}  // namespace velk::dashboard::testing
