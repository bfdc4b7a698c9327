// The model's render operations for an identity's signers, through the
// renderer: the identity row follows the document and identity_signers keeps
// the history of every signer, archived when it changes, goes or the
// identity is deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render_fixture.h"

namespace velk::document::testing {
namespace {

using ::testing::ElementsAre;

const TemporalField kSigners{"signers", "identity_signers", "signerId"};
const Bytes kActor{0xac};

cbor::Value signer(std::uint8_t id, std::string name) {
  return M({{"signerId", B({id, id})}, {"name", T(std::move(name))}});
}

class SignerHistoryTest : public RenderedDbTest {
 protected:
  // Renders the step from the previous signers to `signers` at `time`, as a
  // store edit would: the upsert first, then the temporal operations.
  void edit(cbor::Array signers, std::int64_t time) {
    cbor::Value current = cbor::Value::array(std::move(signers));
    Document state = D({{"_type", T("identity")}, {"time", I(100)}, {"uid", B({1})},
                        {"signers", current}});
    auto temporal = temporal_field_ops(kSigners, H(0xaa), previous_ ? &*previous_ : nullptr,
                                       &current, time, kActor);
    ASSERT_TRUE(temporal);
    std::vector<RenderOp> ops{Upsert{
        render_flat(state, TimestampName::default_name(), TimestampName::default_name(),
                    static_cast<std::uint64_t>(time), Bytes{9}),
        H(0xaa), "identity"}};
    ops.insert(ops.end(), temporal.value().begin(), temporal.value().end());
    ASSERT_TRUE(render(std::move(ops)));
    previous_ = std::move(current);
  }

  void remove(std::int64_t time) {
    auto temporal = temporal_field_ops(kSigners, H(0xaa), &*previous_, nullptr, time, std::nullopt);
    ASSERT_TRUE(temporal);
    std::vector<RenderOp> ops{Delete{"identity", H(0xaa)}};
    ops.insert(ops.end(), temporal.value().begin(), temporal.value().end());
    ASSERT_TRUE(render(std::move(ops)));
  }

  // (name, added_at, removed_at, removed_by) in insertion order.
  std::vector<std::vector<std::string>> history() {
    return query("SELECT json_extract(row, '$.name'), added_at, removed_at, removed_by "
                 "FROM identity_signers ORDER BY rowid");
  }

  std::optional<cbor::Value> previous_;
};

TEST_F(SignerHistoryTest, SignersAreAddedChangedRemovedAndArchivedOnDelete) {
  edit({signer(1, "laptop")}, 1000);
  EXPECT_THAT(query("SELECT uid, luid, createdAt, updatedAt FROM identity"),
              ElementsAre(ElementsAre("blob:01", "blob:09", "int:100", "int:1000")));
  EXPECT_THAT(history(), ElementsAre(ElementsAre("text:laptop", "int:1000", "NULL", "NULL")));
  EXPECT_THAT(query("SELECT added_by, json_extract(row, '$.signerId.__buf') FROM identity_signers"),
              ElementsAre(ElementsAre("blob:ac", "text:0101")));

  // Reordering a signer's entries is no change; renaming archives and re-adds.
  edit({M({{"name", T("laptop")}, {"signerId", B({1, 1})}}), signer(2, "phone")}, 2000);
  edit({signer(1, "work laptop"), signer(2, "phone")}, 3000);
  EXPECT_THAT(history(), ElementsAre(ElementsAre("text:laptop", "int:1000", "int:3000", "blob:ac"),
                                     ElementsAre("text:phone", "int:2000", "NULL", "NULL"),
                                     ElementsAre("text:work laptop", "int:3000", "NULL", "NULL")));

  remove(4000);
  EXPECT_TRUE(query("SELECT * FROM identity").empty());
  EXPECT_THAT(history(), ElementsAre(ElementsAre("text:laptop", "int:1000", "int:3000", "blob:ac"),
                                     ElementsAre("text:phone", "int:2000", "int:4000", "NULL"),
                                     ElementsAre("text:work laptop", "int:3000", "int:4000", "NULL")));
}

}  // namespace
}  // namespace velk::document::testing
