// A copy of a logged entry that brings it a second signer, taken in the same
// run as a past-dated entry of a long ruled log: the rule's verdict may turn
// on the signatures, so the run's replay beside the turn judges the log
// with the joined ones, and the rows end as a replay of the whole log gives
// them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contact_rosters.h"
#include "old_edits.h"

namespace velk::document {
namespace ruled_run_joined_signature {

using testing::roster_entry;
using testing::set_field;
using Kind = PulledEntryOutcome::Kind;

const std::string kType = "cosigned";

// An entry naming others under "revokes" passes them over only when two
// signers signed it.
class CosignedRevocations final : public LogRule {
 public:
  std::set<Hash> passed_over(const std::vector<LogEntry>& log, const EntryAllowed&,
                             std::optional<std::int64_t>) const override {
    std::set<Hash> out;
    for (const LogEntry& entry : log) {
      std::set<Bytes> signers;
      for (const Signature& s : entry.signatures.value_or(std::vector<Signature>{})) {
        signers.insert(s.signer_id.value_or(Bytes{}));
      }
      auto envelope = Document::from_cbor(entry.cbor);
      const cbor::Value* named = envelope ? envelope->get("revokes") : nullptr;
      if (signers.size() < 2 || named == nullptr || !named->is_array()) continue;
      for (const cbor::Value& hash : named->as_array()) {
        if (auto h = hash.is_bytes() ? Hash::from_bytes(hash.as_bytes()) : std::nullopt) out.insert(*h);
      }
    }
    return out;
  }
  std::optional<std::string> never_counts(const LogEntry&) const override { return std::nullopt; }
  std::vector<std::pair<std::string, cbor::Value>> envelope_notes(const LogReader&, const EntryAllowed&,
                                                                  const Document&, const Document*) const override {
    return {};
  }
};

SyncItem cosigned(SyncItem item) {
  item.signatures->push_back(Signature{testing::kContact, "ed25519", Bytes(64, 2), Bytes(32, 8), {}});
  return item;
}

std::int64_t at(int i) { return 2000 + 2 * static_cast<std::int64_t>(i); }

struct Case {
  const char* name;
  bool names_the_past_dated_entry;
};

TEST(RuledRunJoinedSignature, TheRunJudgesTheLogWithTheSignaturesItsCopiesJoin) {
  for (const Case c : {Case{"an earlier entry revoked", false}, Case{"the run's own entry revoked too", true}}) {
    SCOPED_TRACE(c.name);
    testing::TwoDatabases files;
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    TypeInfo info;
    info.temporal.push_back(TemporalField{"signers", kType + "_signers", "id"});
    ASSERT_TRUE(files.store->register_type(kType, info));
    files.store->set_log_rule(kType, std::make_shared<CosignedRevocations>());
    Hash root;
    std::vector<SyncItem> history{testing::roster_genesis(kType, &root)};
    // The revoked entry marks a signer no later entry touches: its row
    // shows whether it counts.
    history.push_back(roster_entry(kType, root, at(0), set_field("signers.0.note", cbor::Value::text("revoked"))));
    for (int i = 1; i < 40; ++i) history.push_back(testing::titled(kType, root, at(i), i));
    const SyncItem past_dated = testing::titled(kType, root, at(20) + 1, 77);
    std::vector<Hash> revoked{history[1].hash};
    if (c.names_the_past_dated_entry) revoked.push_back(past_dated.hash);
    const SyncItem revocation = roster_entry(kType, root, at(1) + 1, set_field("title", cbor::Value::text("rv")), revoked);
    history.push_back(revocation);  // one signer: it revokes nothing yet
    EXPECT_THAT(testing::pull_from_contact(*files.store, history, 50), ::testing::Each(Kind::Applied));
    files.store->intake_slice = std::chrono::hours(1);
    files.store->merges.in_turn = 8;
    int runs = 0;
    files.store->merges.beside_turn = [&](const Hash&) { ++runs; };

    // The past-dated entry sends the reply to a run, which takes the copy.
    const std::vector<SyncItem> reply{past_dated, cosigned(revocation)};
    EXPECT_THAT(testing::pull_from_contact(*files.store, reply, 2), ::testing::Each(Kind::Applied));
    EXPECT_GE(runs, 1) << "nothing was replayed beside the turn";
    const auto row = files.db->get_document(root).value();
    ASSERT_TRUE(row);
    const cbor::Value* note = row->doc.get("signers")->as_array()[0].find("note");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->as_text(), "") << "the revocation's second signer was not judged";
    EXPECT_TRUE(files.lagging().empty());
    testing::expect_full_replay(files, {root});
  }
}

}  // namespace ruled_run_joined_signature
}  // namespace velk::document
