// An entry taken in a slice renders after the slice commits, and one entry
// can render far more than it weighs: a whole temporal array whose keys are
// byte strings, shown as hex in the row, its key column and its index. What
// the render will add is weighed before the entry is taken, so that no
// contact passes its bound by a render; a contact with room takes it, and
// is charged what the files grew.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"
#include "contact_rosters.h"

namespace velk::document {
namespace slice_render_bound {

using testing::kContact;
using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

// Pages SQLite adds beside what is charged: the charges' own rows, marks.
constexpr std::uint64_t kSlack = 256 * 1024;
constexpr std::size_t kKey = 4000;

// A "tape" of the contact's whose `parts` render into tape_parts, keyed by
// a byte string of kKey bytes each.
void register_tape(DocumentStore& store) {
  TypeInfo info;
  info.temporal.push_back(TemporalField{"parts", "tape_parts", "id"});
  ASSERT_TRUE(store.register_type("tape", info));
}

SyncItem tape(int parts, const std::string& title) {
  cbor::Array list;
  for (int k = 0; k < parts; ++k) {
    Bytes id(kKey, static_cast<std::uint8_t>(k));
    id[0] = static_cast<std::uint8_t>(k >> 8);
    list.push_back(cbor::Value::map({{cbor::Value::text("id"), cbor::Value::bytes(std::move(id))},
                                     {cbor::Value::text("n"), cbor::Value::integer(k)}}));
  }
  Document d;
  d.set("_type", cbor::Value::text("tape"));
  d.set("uid", cbor::Value::bytes(kContact));
  d.set("time", cbor::Value::integer(1000));
  d.set("title", cbor::Value::text(title));
  d.set("parts", cbor::Value::array(std::move(list)));
  d.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
  return testing::contact_entry(d, 1000);
}

struct Case {
  const char* name;
  std::uint64_t bound;
  std::vector<int> before;  // tapes taken first, one reply each, by their parts
  int parts;                // of the tape weighed
  Kind kind;
};

// 300 parts weigh 1.2 MB as an entry and render to about 6 times that.
TEST(SliceRender, AnEntryWhoseRenderWouldPassTheBoundIsRefusedBeforeItRenders) {
  const Case cases[] = {
      {"room for its render", std::uint64_t{64} << 20, {}, 300, Kind::Applied},
      {"its render alone past the bound", std::uint64_t{4} << 20, {}, 300, Kind::OverBound},
      {"its render past what the first tapes left", std::uint64_t{10} << 20, {60, 60}, 300, Kind::OverBound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChargedDevice d(c.bound);
    register_tape(d.store());
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      const std::vector<SyncItem> first{tape(c.before[i], "first " + std::to_string(i))};
      ASSERT_EQ(pull_from_contact(d.store(), first, 1), std::vector<Kind>{Kind::Applied});
    }
    const std::uint64_t before = d.in_use(), charged_before = d.charged();
    const std::vector<SyncItem> weighed{tape(c.parts, "weighed")};
    const auto kinds = pull_from_contact(d.store(), weighed, 1);
    (void)::testing::internal::GetCapturedStderr();
    const std::uint64_t grown = d.in_use() - before, charged = d.charged();
    std::printf("%s (bound %ju): the tape %s; both files grew %ju bytes by it, %ju charged for it, %ju in all\n",
                c.name, static_cast<std::uintmax_t>(c.bound), kinds == std::vector<Kind>{Kind::Applied} ? "taken" : "refused",
                static_cast<std::uintmax_t>(grown), static_cast<std::uintmax_t>(charged - charged_before),
                static_cast<std::uintmax_t>(charged));
    EXPECT_EQ(kinds, std::vector<Kind>{c.kind});
    EXPECT_LE(charged, c.bound) << "past the bound by a render";
    EXPECT_GE(charged - charged_before + kSlack, grown) << "grown and not charged";
    if (c.kind == Kind::OverBound) {
      EXPECT_LE(charged - charged_before, kSlack) << "charged for a refused entry";
    }
  }
}

// An entry of a document whose type has a log rule, as the identity
// document has, may be one the rule needs (a signer's removal, passing over
// what the removed device wrote): its render is never a reason to refuse it.
// The same entry of a document without a rule is refused when its render
// would take the contact past the bound.
TEST(SliceRender, AnEntryOfARuledDocumentIsNotRefusedForItsRender) {
  struct Ruled {
    const char* type;
    Kind kind;
  };
  for (const Ruled& r : {Ruled{"roster", Kind::Applied}, Ruled{"list", Kind::OverBound}}) {
    SCOPED_TRACE(r.type);
    testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
    testing::register_rosters(d.store(), std::make_shared<testing::RevocableLog>());
    Hash root;
    std::vector<SyncItem> history{testing::roster_genesis(r.type, &root)};
    for (int i = 0; i < 4; ++i) history.push_back(testing::noted(r.type, root, 2000 + i, i));
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(d.store(), history, 5), ::testing::Each(Kind::Applied));
    // Room left for less than the document's row, which the removal writes
    // again with the first signer as it stands.
    d.store().contact_bound.bytes = d.charged() + 16 * 1024;
    Update removal;
    removal.set["signers"] = cbor::Value::array(
        {cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text("s0")},
                           {cbor::Value::text("note"), cbor::Value::text(std::string(testing::kNoteBytes, 'c'))}})});
    const std::vector<Hash> passed_over =
        std::string(r.type) == "roster" ? std::vector<Hash>{history[4].hash} : std::vector<Hash>{};
    const std::vector<SyncItem> entry{testing::roster_entry(r.type, root, 3000, removal, passed_over)};
    EXPECT_EQ(pull_from_contact(d.store(), entry, 1), std::vector<Kind>{r.kind});
    (void)::testing::internal::GetCapturedStderr();
  }
}

}  // namespace slice_render_bound
}  // namespace velk::document
