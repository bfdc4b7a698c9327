// What the persistence remembers of logged entries without reading ds.db:
// only what committed (a write a transaction or a savepoint takes back is
// never remembered), what a read outside a transaction found, and nothing
// once its root's log is gone; and looking it up runs nothing on the
// connection.
#include <optional>
#include <vector>

#include "fixture.h"

namespace velk::document::sqlite::testing {
namespace {

using HeldCopyTest = DsTest;
using Signatures = std::optional<std::vector<Signature>>;

Signature by(std::uint8_t signer) { return {Bytes(32, 0xaa), "ed25519", Bytes(64, signer), Bytes{signer}, std::nullopt}; }
Signatures signed_by(std::initializer_list<std::uint8_t> signers) {
  std::vector<Signature> out;
  for (std::uint8_t s : signers) out.push_back(by(s));
  return out;
}

// An edit of root 1 with the signatures of `signers`.
LogEntry edit(std::uint8_t hash, std::initializer_list<std::uint8_t> signers) {
  return LogEntry{hash_of(hash), hash_of(1), hash_of(1), std::string("identity"), 1000, 0, Bytes{0xa1, hash}, signed_by(signers)};
}

const Result<std::monostate, StoreError> kFailed = err(StoreError(StoreError::MissingField{"taken back"}));

// Whether `p` remembers the entry `hash`, and a copy with `signatures`
// adds a signer to it.
std::optional<bool> adds(SqlitePersistence& p, std::uint8_t hash, const Signatures& signatures) {
  auto held = p.held_copy(hash_of(hash), signatures);
  if (!held) return std::nullopt;
  return held->adds_signer;
}

TEST_P(HeldCopyTest, RemembersAnEntryAsItsTransactionCommits) {
  ASSERT_TRUE(store().append_log(edit(2, {1})));  // no transaction: committed at once
  auto held = store().held_copy(hash_of(2), signed_by({1}));
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->edit);
  EXPECT_EQ(held->doc_type, std::optional<std::string>("identity"));
  // The claim and the signature's bytes make no other signer.
  Signature other_claim = by(1);
  other_claim.claim = Bytes{7};
  other_claim.sign = Bytes(64, 9);
  struct Case {
    const char* copy;
    Signatures signatures;
    bool adds;
  };
  for (const Case& c : std::vector<Case>{{"the same signer", signed_by({1}), false},
                                         {"another claim", std::vector<Signature>{other_claim}, false},
                                         {"no signatures", std::nullopt, false},
                                         {"another signer", signed_by({2}), true},
                                         {"both", signed_by({1, 2}), true}}) {
    EXPECT_EQ(adds(store(), 2, c.signatures), std::optional(c.adds)) << c.copy;
  }

  ASSERT_TRUE(store().atomically([&]() -> Result<std::monostate, StoreError> {
    EXPECT_TRUE(store().append_log(edit(3, {1})));
    EXPECT_EQ(adds(store(), 3, signed_by({1})), std::nullopt) << "remembered before its commit";
    return std::monostate{};
  }));
  EXPECT_EQ(adds(store(), 3, signed_by({1})), std::optional(false));

  EXPECT_FALSE(store().atomically([&]() -> Result<std::monostate, StoreError> {
    EXPECT_TRUE(store().append_log(edit(4, {1})));
    return kFailed;
  }));
  EXPECT_EQ(adds(store(), 4, signed_by({1})), std::nullopt) << "remembered though rolled back";

  // A savepoint taken back inside a transaction that commits.
  ASSERT_TRUE(store().atomically([&]() -> Result<std::monostate, StoreError> {
    EXPECT_FALSE(store().atomically([&]() -> Result<std::monostate, StoreError> {
      EXPECT_TRUE(store().append_log(edit(5, {1})));
      return kFailed;
    }));
    EXPECT_TRUE(store().atomically([&]() -> Result<std::monostate, StoreError> {
      EXPECT_TRUE(store().append_log(edit(6, {1})));
      return std::monostate{};
    }));
    return std::monostate{};
  }));
  EXPECT_FALSE(store().get_log_entry(hash_of(5)).value());
  EXPECT_EQ(adds(store(), 5, signed_by({1})), std::nullopt) << "remembered though its savepoint was taken back";
  EXPECT_EQ(adds(store(), 6, signed_by({1})), std::optional(false));
}

TEST_P(HeldCopyTest, RemembersJoinedSignaturesAsTheyCommit) {
  ASSERT_TRUE(store().append_log(edit(2, {1})));
  EXPECT_FALSE(store().atomically([&]() -> Result<std::monostate, StoreError> {
    EXPECT_TRUE(store().replace_log_signatures(hash_of(2), *signed_by({1, 2})));
    return kFailed;
  }));
  EXPECT_EQ(adds(store(), 2, signed_by({2})), std::optional(true)) << "a signer rolled back is taken for held";

  // Offered again with another signer, the entry's row stays as it was.
  ASSERT_TRUE(store().append_log(edit(2, {3})));
  EXPECT_EQ(adds(store(), 2, signed_by({3})), std::optional(true));

  ASSERT_TRUE(store().atomically([&]() -> Result<std::monostate, StoreError> {
    EXPECT_TRUE(store().replace_log_signatures(hash_of(2), *signed_by({1, 2})));
    EXPECT_EQ(adds(store(), 2, signed_by({2})), std::optional(true)) << "remembered before its commit";
    return std::monostate{};
  }));
  EXPECT_EQ(adds(store(), 2, signed_by({2})), std::optional(false));
  EXPECT_EQ(adds(store(), 2, signed_by({1, 2})), std::optional(false));
  EXPECT_EQ(adds(store(), 2, signed_by({2, 3})), std::optional(true));
}

TEST_P(HeldCopyTest, ForgetsALogOnceItsDeletionCommits) {
  ASSERT_TRUE(store().append_log(edit(2, {1})));
  EXPECT_FALSE(store().atomically([&]() -> Result<std::monostate, StoreError> {
    EXPECT_TRUE(store().delete_log(hash_of(1)));
    return kFailed;
  }));
  EXPECT_EQ(adds(store(), 2, signed_by({1})), std::optional(false));
  ASSERT_TRUE(store().atomically([&]() -> Result<std::monostate, StoreError> {
    EXPECT_TRUE(store().delete_log(hash_of(1)));
    return std::monostate{};
  }));
  EXPECT_EQ(adds(store(), 2, signed_by({1})), std::nullopt);
}

// After a restart nothing is remembered until the log is read outside a
// transaction; looking up never runs a job on the connection (a batch being
// stored may hold it).
TEST_P(HeldCopyTest, AfterARestartRemembersWhatAReadFound) {
  ASSERT_TRUE(store().append_log(edit(2, {1})));
  int jobs = 0;
  SqlitePersistence reopened(connection_, [&jobs](std::function<void()> job) {
    ++jobs;
    return run_inline(std::move(job));
  });
  EXPECT_EQ(adds(reopened, 2, signed_by({1})), std::nullopt);

  ASSERT_TRUE(reopened.atomically([&]() -> Result<std::monostate, StoreError> {
    EXPECT_TRUE(reopened.get_log_entry(hash_of(2)).value());
    return std::monostate{};
  }));
  EXPECT_EQ(adds(reopened, 2, signed_by({1})), std::nullopt) << "remembered what a transaction read";

  ASSERT_TRUE(reopened.get_log_entry(hash_of(2)).value());
  const int before = jobs;
  EXPECT_EQ(adds(reopened, 2, signed_by({1})), std::optional(false));
  EXPECT_EQ(adds(reopened, 2, signed_by({2})), std::optional(true));
  EXPECT_EQ(jobs, before);
}

INSTANTIATE_TEST_SUITE_P(Files, HeldCopyTest, ::testing::Bool(), param_name);

}  // namespace
}  // namespace velk::document::sqlite::testing
