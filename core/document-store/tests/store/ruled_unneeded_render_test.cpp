// A contact's ruled document (anyone may begin one, a made-up identity): a
// history of small renumberings of one signer, then one entry dated before
// them all that gives that signer a long note, so that every later version
// renders again with it, far past what the contact has left. The rule needs
// that entry for nothing: it is weighed as one of any other document,
// whichever way it comes, and refused as the same entry of a type without
// a rule is. Beside it, an entry the rule does need (a removal, a copy that
// adds a signature to one) is taken, and lends the note no exemption.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_rosters.h"

namespace velk::document {
namespace ruled_unneeded_render {

using testing::pull_from_contact;
using testing::roster_entry;
using Kind = PulledEntryOutcome::Kind;

constexpr std::uint64_t kBound = std::uint64_t{4} << 20;
constexpr std::size_t kNote = 12000;
// Pages SQLite adds beside what is charged, and the entry that crosses.
constexpr std::uint64_t kSlack = 512 * 1024;

// `versions` renumberings of signer 0 after the genesis.
std::vector<SyncItem> renumbered_history(const std::string& type, int versions, Hash* root) {
  std::vector<SyncItem> history{testing::roster_genesis(type, root)};
  for (int i = 0; i < versions; ++i) {
    history.push_back(roster_entry(type, *root, 2000 + i, testing::set_field("signers.0.n", cbor::Value::integer(i))));
  }
  return history;
}

SyncItem early_note(const std::string& type, const Hash& root) {
  return roster_entry(type, root, 1500,
                      testing::set_field("signers.0.note", cbor::Value::text(std::string(kNote, 'n'))));
}

std::uint64_t grown_past_empty(testing::ChargedDevice& d) { return d.in_use() - d.empty; }

void print_figures(const char* name, testing::ChargedDevice& d, std::uint64_t history_charged) {
  std::printf("%s: history charged %ju; both files now %ju bytes above empty, %ju charged, bound %ju\n", name,
              static_cast<std::uintmax_t>(history_charged), static_cast<std::uintmax_t>(grown_past_empty(d)),
              static_cast<std::uintmax_t>(d.charged()), static_cast<std::uintmax_t>(kBound));
}

// A log short enough to merge within the slice, its render made at the
// slice's end.
TEST(RuledUnneededRender, AnEarlyPlainEntryMergedInTheSliceIsWeighedAsWithoutARule) {
  constexpr int kVersions = 200;
  for (const std::string type : {"list", "roster"}) {
    SCOPED_TRACE(type);
    testing::ChargedDevice d(kBound / 4);
    testing::register_rosters(d.store(), std::make_shared<testing::RevocableLog>());
    int runs = 0;
    d.store().merges.beside_turn = [&](const Hash&) { ++runs; };
    Hash root;
    const auto history = renumbered_history(type, kVersions, &root);
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(d.store(), history, 50), ::testing::Each(Kind::Applied));
    const std::uint64_t history_charged = d.charged();
    ASSERT_LT(history_charged, kBound / 8) << "the history alone should leave the contact room";
    const std::vector<SyncItem> early{early_note(type, root)};
    const auto kinds = pull_from_contact(d.store(), early, 1);
    (void)::testing::internal::GetCapturedStderr();
    print_figures(type.c_str(), d, history_charged);
    EXPECT_TRUE(d.files.lagging().empty());
    EXPECT_EQ(kinds, std::vector<Kind>{Kind::OverBound});
    EXPECT_LE(grown_past_empty(d), kBound / 4 + kSlack) << "one plain entry took the contact's files past its bound";
  }
}

// A log long enough for a run beside the turn: the reply's entries of the
// root go in one run, a needed one among them.
TEST(RuledUnneededRender, ANeededEntryInTheSameRunLendsThePlainOneNoExemption) {
  constexpr int kVersions = 1000;
  const std::string type = "roster";
  const struct Case {
    const char* name;
    // The reply, and the index of the early note in it.
    std::function<std::vector<SyncItem>(const Hash& root, const std::vector<SyncItem>& history)> reply;
    std::size_t note_at;
  } cases[] = {
      {"the note alone",
       [&](const Hash& root, const std::vector<SyncItem>&) { return std::vector<SyncItem>{early_note(type, root)}; }, 0},
      {"a removal, then the note",
       [&](const Hash& root, const std::vector<SyncItem>& history) {
         return std::vector<SyncItem>{
             roster_entry(type, root, 5000, testing::set_field("title", cbor::Value::text("rm")),
                          {history[kVersions - 1].hash}),
             early_note(type, root)};
       },
       1},
      {"the note, then a removal",
       [&](const Hash& root, const std::vector<SyncItem>& history) {
         return std::vector<SyncItem>{
             early_note(type, root),
             roster_entry(type, root, 5000, testing::set_field("title", cbor::Value::text("rm")),
                          {history[kVersions - 1].hash})};
       },
       0},
      {"the note, then a copy adding a signature to a logged removal",
       [&](const Hash& root, const std::vector<SyncItem>& history) {
         SyncItem cosigned = history.back();
         cosigned.signatures->push_back(Signature{testing::kContact, "ed25519", Bytes(64, 2), Bytes(32, 8), {}});
         return std::vector<SyncItem>{early_note(type, root), cosigned};
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChargedDevice d(kBound);
    testing::register_rosters(d.store(), std::make_shared<testing::RevocableLog>());
    int runs = 0;
    d.store().merges.beside_turn = [&](const Hash&) { ++runs; };
    Hash root;
    auto history = renumbered_history(type, kVersions, &root);
    // A removal already logged, for the copy to add a signature to: it
    // passes over a version the note does not reach.
    history.push_back(roster_entry(type, root, 4000, testing::set_field("title", cbor::Value::text("r0")),
                                   {history[kVersions - 2].hash}));
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(d.store(), history, 50), ::testing::Each(Kind::Applied));
    const std::uint64_t history_charged = d.charged();
    ASSERT_LT(history_charged, kBound / 2) << "the history alone should leave the contact room";
    const auto reply = c.reply(root, history);
    const auto kinds = pull_from_contact(d.store(), reply, reply.size());
    (void)::testing::internal::GetCapturedStderr();
    print_figures(c.name, d, history_charged);
    EXPECT_GE(runs, 1) << "nothing was merged beside the turn";
    EXPECT_TRUE(d.files.lagging().empty());
    ASSERT_EQ(kinds.size(), reply.size());
    EXPECT_EQ(kinds[c.note_at], Kind::OverBound) << "the plain note was taken";
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      if (k != c.note_at) {
        EXPECT_EQ(kinds[k], Kind::Applied) << "the needed entry " << k << " was refused";
      }
    }
    EXPECT_LE(grown_past_empty(d), kBound + kSlack) << "the plain note took the contact's files past its bound";
  }
}

}  // namespace ruled_unneeded_render
}  // namespace velk::document
