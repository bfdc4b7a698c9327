// A transaction inside another's: the inner one keeps or drops its own
// writes while the outer one goes on; the outer one decides for all.
#include "fixture.h"

namespace velk::document::sqlite::testing {
namespace {

using Nested = DsTest;

// Exercises atomically called from within the body of another atomically on the same store. A body
// decides by what it returns: an error takes its writes back, a monostate keeps them, subject to
// the enclosing call. The rows left after the outermost call show which writes survived.
StoredDocument row(std::int64_t v) { return {doc({{"v", integer(v)}}), {7}, std::nullopt}; }

TEST_P(Nested, AFailedInnerBodyUndoesOnlyItsOwnWrites) {
  auto done = store().atomically([&]() -> Result<std::monostate, StoreError> {
    EXPECT_TRUE(store().put_document(hash_of(1), row(1)));
    auto inner = store().atomically([&]() -> Result<std::monostate, StoreError> {
      EXPECT_TRUE(store().put_document(hash_of(2), row(2)));
      return err(StoreError(StoreError::MissingField{"inner"}));
    });
    // The inner error arrives only as a return value. The outer body does not pass it on, so the
    // outer transaction can still commit.
    EXPECT_FALSE(inner);
    auto kept = store().atomically([&]() -> Result<std::monostate, StoreError> {
      EXPECT_TRUE(store().put_document(hash_of(3), row(3)));
      return std::monostate{};
    });
    EXPECT_TRUE(kept);
    return std::monostate{};
  });
  ASSERT_TRUE(done);
  // Rows 1 and 3; row 2 went with its inner body.
  EXPECT_EQ(scalar("SELECT count(*) FROM _ds_documents"), 2);
  EXPECT_TRUE(store().get_document(hash_of(1)).value());
  EXPECT_FALSE(store().get_document(hash_of(2)).value());
  EXPECT_TRUE(store().get_document(hash_of(3)).value());
}

TEST_P(Nested, AFailedOuterBodyUndoesTheInnerOnesToo) {
  auto done = store().atomically([&]() -> Result<std::monostate, StoreError> {
    auto inner = store().atomically([&]() -> Result<std::monostate, StoreError> {
      EXPECT_TRUE(store().put_document(hash_of(2), row(2)));
      return std::monostate{};
    });
    EXPECT_TRUE(inner);
    // The inner call has already reported success, yet row 2 must go too.
    return err(StoreError(StoreError::MissingField{"outer"}));
  });
  EXPECT_FALSE(done);
  EXPECT_EQ(scalar("SELECT count(*) FROM _ds_documents"), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, Nested, ::testing::Bool(), param_name);

}  // namespace
}  // namespace velk::document::sqlite::testing
