// The edit log: append once per hash, merge order, receipt cursor, the
// stored form of the signature list, and rows that do not decode.
#include "fixture.h"

#include <set>

namespace velk::document::sqlite::testing {
namespace {

LogEntry entry(std::uint8_t hash, std::optional<std::uint8_t> prev, std::uint8_t root,
               std::int64_t time, std::int64_t received_at) {
  LogEntry e;
  e.hash = hash_of(hash);
  if (prev) e.prev = hash_of(*prev);
  e.root = hash_of(root);
  e.doc_type = "note";
  e.time = time;
  e.received_at = received_at;
  e.cbor = Bytes{0xa1, 0x61, 0x61, hash};
  return e;
}

std::vector<std::uint8_t> hashes(const PersistenceResult<std::vector<LogEntry>>& r) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(r) << error_text(r);
  if (r) for (const LogEntry& e : *r) out.push_back(e.hash.bytes()[0]);
  return out;
}

using EditLogTest = DsTest;
using Order = std::vector<std::uint8_t>;

TEST_P(EditLogTest, EntriesRoundTripWithTheirSignatures) {
  LogEntry e = entry(1, std::nullopt, 1, 1000, 2000);
  e.signatures = std::vector<Signature>{
      {Bytes{1}, "ed25519", Bytes{2, 2}, Bytes{3}, Bytes{4}},
      {Bytes{}, "", Bytes{}, std::nullopt, std::nullopt},
  };
  LogEntry unsigned_entry = entry(2, 1, 1, 1001, 2001);
  unsigned_entry.doc_type.reset();
  LogEntry empty_list = entry(3, 2, 1, 1002, 2002);
  empty_list.signatures = std::vector<Signature>{};
  // Times at or above 2^63 are stored bit for bit.
  LogEntry far = entry(4, 3, 1, -1, std::numeric_limits<std::int64_t>::min());

  for (const LogEntry& x : {far, e, unsigned_entry, empty_list}) {
    ASSERT_TRUE(store().append_log(x));
    auto got = store().get_log_entry(x.hash);
    ASSERT_TRUE(got) << error_text(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, x);
  }
  EXPECT_EQ(scalar("SELECT signed IS NULL FROM _ds_log WHERE hash = " + blob_literal(32, 2)), 1);
  EXPECT_EQ(scalar("SELECT hex(signed) = '80' FROM _ds_log WHERE hash = " + blob_literal(32, 3)), 1);
  // Canonical key order: uid, algo, sign, claim, signerId; three keys
  // when signer id and claim are absent.
  EXPECT_EQ(scalar("SELECT hex(signed) = '82A56375696441016461" "6C676F67" "6564323535313964" "7369676E"
                   "420202" "65636C61696D4104" "687369676E65724964" "4103" "A363756964" "40" "64616C676F"
                   "60" "647369676E" "40' FROM _ds_log WHERE hash = " + blob_literal(32, 1)),
            1);
}

// A page of the log of a set of roots: received order, strictly after the
// cursor, of one type when asked, at most the limit; the same as the
// interface's plain form (one read per root), for any number of roots.
TEST_P(EditLogTest, APageOfSomeRootsLogs) {
  LogEntry task = entry(5, 1, 1, 10, 100);
  task.doc_type = "task";
  for (const LogEntry& e : {entry(1, std::nullopt, 1, 10, 100), entry(2, std::nullopt, 2, 10, 100),
                            entry(3, std::nullopt, 3, 10, 100), task, entry(6, 2, 2, 10, 100)}) {
    ASSERT_TRUE(store().append_log(e));
  }
  // Received: 1@100, 2@101, 3@102, 5@103, 6@104.
  std::vector<Hash> many;
  for (int i = 0; i < 1200; ++i) many.push_back(hash_of(static_cast<std::uint8_t>(100 + i % 100)));
  many.push_back(hash_of(2));  // past the first statement's share of roots
  struct Case {
    const char* name;
    std::vector<Hash> roots;
    std::int64_t since;
    std::optional<std::string> type;
    std::size_t limit;
    Order want;
  };
  const std::vector<Case> cases = {
      {"two roots", {hash_of(1), hash_of(2)}, 0, std::nullopt, 10, {1, 2, 5, 6}},
      {"after the cursor", {hash_of(1), hash_of(2)}, 101, std::nullopt, 10, {5, 6}},
      {"limit", {hash_of(1), hash_of(2), hash_of(3)}, 0, std::nullopt, 2, {1, 2}},
      {"limit 0", {hash_of(1)}, 0, std::nullopt, 0, {}},
      {"type", {hash_of(1), hash_of(2)}, 0, "task", 10, {5}},
      {"no roots", {}, 0, std::nullopt, 10, {}},
      {"many roots", many, 0, std::nullopt, 10, {2, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hashes(store().log_received_page_of(c.roots, c.since, c.type, c.limit)), c.want) << c.name;
    EXPECT_EQ(hashes(store().PersistenceBackend::log_received_page_of(c.roots, c.since, c.type, c.limit)), c.want)
        << c.name;
  }
}

TEST_P(EditLogTest, SecondAppendOfAHashIsIgnored) {
  ASSERT_TRUE(store().append_log(entry(1, std::nullopt, 1, 10, 100)));
  LogEntry again = entry(1, std::nullopt, 1, 99, 999);
  again.cbor = Bytes{0xff};
  ASSERT_TRUE(store().append_log(again));
  auto got = store().get_log_entry(hash_of(1));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->received_at, 100);
  EXPECT_EQ((*got)->cbor, entry(1, std::nullopt, 1, 10, 100).cbor);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM _ds_log"), 1);
}

TEST_P(EditLogTest, RootLogInMergeOrderAndSinceCursor) {
  // Root 1: genesis at 10 and an edit at the same time appended first; an
  // edit whose time is before the genesis.
  ASSERT_TRUE(store().append_log(entry(2, 1, 1, 10, 101)));
  ASSERT_TRUE(store().append_log(entry(1, std::nullopt, 1, 10, 100)));
  ASSERT_TRUE(store().append_log(entry(3, 2, 1, 5, 103)));
  ASSERT_TRUE(store().append_log(entry(4, 3, 1, 20, 102)));
  ASSERT_TRUE(store().append_log(entry(9, std::nullopt, 9, 1, 1)));  // another root

  // Receipt times only grow: 2@101, 1@102, 3@103, 4@104, 9@105.
  EXPECT_EQ(hashes(store().log_for_root(hash_of(1))), (Order{3, 1, 2, 4}));
  EXPECT_EQ(hashes(store().log_received_since(hash_of(1), 0)), (Order{2, 1, 3, 4}));
  EXPECT_EQ(hashes(store().log_received_since(hash_of(1), 102)), (Order{3, 4}));  // strictly after
  EXPECT_EQ(hashes(store().log_received_since(hash_of(1), 104)), Order{});
  EXPECT_EQ(hashes(store().log_for_root(hash_of(7))), Order{});
  EXPECT_EQ(hashes(store().log_received_since(hash_of(7), 0)), Order{});
  // Every root at once, by received_at, strictly after the cursor.
  EXPECT_EQ(hashes(store().log_received_after(0)), (Order{2, 1, 3, 4, 9}));
  EXPECT_EQ(hashes(store().log_received_after(102)), (Order{3, 4, 9}));
  EXPECT_EQ(hashes(store().log_received_after(105)), Order{});

  ASSERT_TRUE(store().delete_log(hash_of(1)));
  EXPECT_EQ(hashes(store().log_for_root(hash_of(1))), Order{});
  EXPECT_EQ(hashes(store().log_for_root(hash_of(9))), Order{9});
  EXPECT_TRUE(store().delete_log(hash_of(7)));
  auto gone = store().get_log_entry(hash_of(2));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

// A peer's cursor is the largest receipt time it has read; whatever is
// stored after that read must lie above it, whatever the clock said.
TEST_P(EditLogTest, EntriesStoredAfterACursorWasReadLieAboveIt) {
  struct Case {
    const char* why;
    std::int64_t clock;  // the receipt time the caller gives
  };
  const Case cases[] = {{"same millisecond as the last read", 500},
                        {"clock stepped back", 10},
                        {"clock moved on", 900}};
  ASSERT_TRUE(store().append_log(entry(1, std::nullopt, 1, 1, 500)));
  std::uint8_t next = 2;
  for (const Case& c : cases) {
    auto seen = store().log_received_after(0);
    ASSERT_TRUE(seen && !seen->empty()) << c.why;
    std::int64_t cursor = seen->back().received_at;
    ASSERT_TRUE(store().append_log(entry(next, next - 1, 1, 1, c.clock))) << c.why;
    EXPECT_EQ(hashes(store().log_received_after(cursor)), Order{next}) << c.why;
    EXPECT_EQ(hashes(store().log_received_since(hash_of(1), cursor)), Order{next}) << c.why;
    auto got = store().get_log_entry(hash_of(next));
    ASSERT_TRUE(got && got->has_value()) << c.why;
    EXPECT_EQ((*got)->received_at, std::max(c.clock, cursor + 1)) << c.why;
    ++next;
  }
}

TEST_P(EditLogTest, StoredSignedFormsDecodeLeniently) {
  // A map with a foreign key, a duplicate key and a wrong-typed value, then a
  // non-map element that is skipped.
  raw_sql("INSERT INTO _ds_log VALUES (" + blob_literal(32, 1) + ", NULL, " + blob_literal(32, 1) +
          ", NULL, 1, 1, x'00', x'82A4" "63756964" "4101" "63756964" "4102" "64616C676F" "01" "6178" "01" "05')");
  auto got = store().get_log_entry(hash_of(1));
  ASSERT_TRUE(got && got->has_value()) << error_text(got);
  ASSERT_TRUE((*got)->signatures.has_value());
  ASSERT_EQ((*got)->signatures->size(), 1u);
  const Signature& s = (*got)->signatures->front();
  EXPECT_EQ(s.uid, Bytes{2});
  EXPECT_EQ(s.algo, "");
  EXPECT_TRUE(s.sign.empty());
  EXPECT_FALSE(s.signer_id.has_value());
  EXPECT_FALSE(s.claim.has_value());
}

TEST_P(EditLogTest, RowsThatDoNotDecodeFailEveryReadThatReachesThem) {
  struct Case {
    const char* name;
    std::string hash, prev, root, cbor, signed_blob;
    std::string expected;
  };
  const std::string h = blob_literal(32, 1);
  const Case cases[] = {
      {"short prev", h, blob_literal(31, 2), h, "x'00'", "NULL", "hash blob wrong length: 31"},
      {"short hash", blob_literal(30, 1), "NULL", h, "x'00'", "NULL", "hash blob wrong length: 30"},
      {"signed is a map", h, "NULL", h, "x'00'", "x'A0'", "signed not array"},
      {"signed not cbor", h, "NULL", h, "x'00'", "x'1c'", "decode signed: "},
      {"signed truncated", h, "NULL", h, "x'00'", "x'82'", "decode signed: "},
      {"cbor as text", h, "NULL", h, "'text'", "NULL", "sqlite: invalid column type Text at index: 6, name: cbor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_sql("DELETE FROM _ds_log");
    raw_sql("INSERT INTO _ds_log VALUES (" + c.hash + ", " + c.prev + ", " + c.root + ", NULL, 1, 1, " +
            c.cbor + ", " + c.signed_blob + ")");
    for (const auto& r : {store().log_for_root(hash_of(1)), store().log_received_since(hash_of(1), 0)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text.rfind(c.expected, 0), 0u) << r.error().text;
    }
    if (c.hash == h) {
      auto one = store().get_log_entry(hash_of(1));
      ASSERT_FALSE(one);
      EXPECT_EQ(one.error().text.rfind(c.expected, 0), 0u) << one.error().text;
    }
  }
  // A short root fails the lookup by hash.
  raw_sql("DELETE FROM _ds_log");
  raw_sql("INSERT INTO _ds_log VALUES (" + h + ", NULL, " + blob_literal(5, 1) + ", NULL, 1, 1, x'00', NULL)");
  auto one = store().get_log_entry(hash_of(1));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text, "hash blob wrong length: 5");
}

// A root's log version changes with every change of its log (an entry
// added, its signatures replaced, the log deleted) and never comes back:
// a change taken back leaves the version it had, and the next change gets
// one neither had.
TEST_P(EditLogTest, ALogVersionStandsForOneContentOfTheLog) {
  const Hash root = hash_of(1);
  const auto version = [&] {
    auto v = store().log_version(root);
    EXPECT_TRUE(v) << error_text(v);
    return v ? v.value() : std::nullopt;
  };
  EXPECT_EQ(version(), std::nullopt);
  ASSERT_TRUE(store().append_log(entry(1, std::nullopt, 1, 1000, 2000)));
  const auto first = version();
  ASSERT_TRUE(first);
  ASSERT_TRUE(store().append_log(entry(9, std::nullopt, 9, 1000, 2001)));
  EXPECT_EQ(version(), first) << "another root's entry changed this root's version";

  const auto taken_back = store().atomically([&]() -> Result<std::monostate, StoreError> {
    if (!store().append_log(entry(2, 1, 1, 1001, 2002))) return err(StoreError(StoreError::NotFound{}));
    EXPECT_NE(version(), first);
    return err(StoreError(StoreError::NotFound{}));
  });
  EXPECT_FALSE(taken_back);
  EXPECT_EQ(version(), first);

  std::set<std::optional<std::int64_t>> seen{first};
  ASSERT_TRUE(store().append_log(entry(3, 1, 1, 1001, 2003)));
  EXPECT_TRUE(seen.insert(version()).second);
  const std::int64_t received = store().get_log_entry(hash_of(3)).value()->received_at;
  ASSERT_TRUE(store().replace_log_signatures(hash_of(3), {{Bytes{1}, "ed25519", Bytes{2}, Bytes{3}, std::nullopt}}));
  EXPECT_TRUE(seen.insert(version()).second);
  EXPECT_GT(store().get_log_entry(hash_of(3)).value()->received_at, received) << "peers that read it would not again";
  ASSERT_TRUE(store().delete_log(root));
  EXPECT_TRUE(seen.insert(version()).second);
}

INSTANTIATE_TEST_SUITE_P(Files, EditLogTest, ::testing::Bool(), param_name);

}  // namespace
}  // namespace velk::document::sqlite::testing
