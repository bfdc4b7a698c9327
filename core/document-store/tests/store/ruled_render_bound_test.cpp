// A contact's document whose type has a log rule (as an identity document,
// which anyone can begin for a made-up identity): a long history of small
// renumberings of one signer, well within the contact's bound, and then one
// entry dated before them all that gives that signer a long note. Every
// later version of the signer then carries the note, so that one entry
// renders again far more than the contact has left: it is refused, as the
// same entry of a type without a rule is. Only an entry the rule needs
// whatever it renders (a removal) is taken past the bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_rosters.h"

namespace velk::document {
namespace ruled_render_bound {

using testing::pull_from_contact;
using testing::roster_entry;
using Kind = PulledEntryOutcome::Kind;

constexpr std::uint64_t kBound = std::uint64_t{4} << 20;
constexpr int kVersions = 1000;
constexpr std::size_t kNote = 12000;  // an entry within one link frame
// Pages SQLite adds beside what is charged, and the entry that crosses.
constexpr std::uint64_t kSlack = 512 * 1024;

TEST(RuledRenderBound, OneEarlyEntryGrowsTheFilesPastTheBoundOnlyWhenTheRuleNeedsIt) {
  const struct Case {
    const char* name;
    std::string type;
    bool removal;  // the early entry also passes over a later version
    Kind kind;
  } cases[] = {
      {"without a rule", "list", false, Kind::OverBound},
      {"ruled, a plain edit", "roster", false, Kind::OverBound},
      {"ruled, a removal", "roster", true, Kind::Applied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChargedDevice d(kBound);
    testing::register_rosters(d.store(), std::make_shared<testing::RevocableLog>());
    Hash root;
    std::vector<SyncItem> history{testing::roster_genesis(c.type, &root)};
    for (int i = 0; i < kVersions; ++i) {
      history.push_back(
          roster_entry(c.type, root, 2000 + i, testing::set_field("signers.0.n", cbor::Value::integer(i))));
    }
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(d.store(), history, 50), ::testing::Each(Kind::Applied));
    const std::uint64_t history_charged = d.charged();
    ASSERT_LT(history_charged, kBound / 2) << "the history alone should leave the contact room";
    const std::vector<Hash> passed_over =
        c.removal ? std::vector<Hash>{history[kVersions / 2].hash} : std::vector<Hash>{};
    const std::vector<SyncItem> early{roster_entry(
        c.type, root, 1500, testing::set_field("signers.0.note", cbor::Value::text(std::string(kNote, 'n'))),
        passed_over)};
    const auto kinds = pull_from_contact(d.store(), early, 1);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(d.files.lagging().empty());
    const std::uint64_t grown = d.in_use() - d.empty;
    std::printf("%s: history of %d versions charged %ju bytes; one %zu-byte entry dated before it: %s; "
                "both files now use %ju bytes more than empty, %ju charged, bound %ju\n",
                c.name, kVersions, static_cast<std::uintmax_t>(history_charged), kNote,
                kinds.front() == Kind::Applied ? "taken" : "refused", static_cast<std::uintmax_t>(grown),
                static_cast<std::uintmax_t>(d.charged()), static_cast<std::uintmax_t>(kBound));
    EXPECT_EQ(kinds, std::vector<Kind>{c.kind});
    if (c.kind == Kind::OverBound) {
      EXPECT_LE(grown, kBound + kSlack) << "one entry took the contact's files past its bound";
    } else {
      EXPECT_GT(grown, kBound) << "the removal never tried the bound";
    }
  }
}

}  // namespace ruled_render_bound
}  // namespace velk::document
