// A contact at its bound (all its devices together, a stolen one's junk
// included) still has the entries its ruled document needs taken: a
// removal of the thief's device must reach this device, or the thief keeps
// writing as the contact. Any other entry of it is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_rosters.h"

namespace velk::document {
namespace needed_entry_at_bound {

using testing::pull_from_contact;
using testing::roster_entry;
using Kind = PulledEntryOutcome::Kind;

TEST(NeededEntryAtBound, ARemovalIsTakenFromAContactAtItsBoundAndAPlainEditIsNot) {
  const std::string type = "roster";
  const struct Case {
    const char* name;
    bool removal;
    Kind kind;
  } cases[] = {
      {"a plain edit", false, Kind::OverBound},
      {"a removal of the junk's first entry", true, Kind::Applied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChargedDevice d(std::uint64_t{16} << 20);
    testing::register_rosters(d.store(), std::make_shared<testing::RevocableLog>());
    Hash root;
    std::vector<SyncItem> junk{testing::roster_genesis(type, &root)};
    for (int i = 0; i < 10; ++i) junk.push_back(testing::noted(type, root, 2000 + i, i));
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(d.store(), junk, 10), ::testing::Each(Kind::Applied));
    // The junk has used all the contact may store.
    d.store().contact_bound.bytes = d.charged();
    const std::vector<Hash> revokes = c.removal ? std::vector<Hash>{junk[1].hash} : std::vector<Hash>{};
    const std::vector<SyncItem> entry{
        roster_entry(type, root, 5000, testing::set_field("title", cbor::Value::text("rm")), revokes)};
    const auto kinds = pull_from_contact(d.store(), entry, 1);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(kinds, std::vector<Kind>{c.kind});
  }
}

}  // namespace needed_entry_at_bound
}  // namespace velk::document
