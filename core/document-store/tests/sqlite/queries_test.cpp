// Filters as SQL, and the three queries over _ds_documents.
#include <algorithm>
#include <limits>

#include "fixture.h"
#include "velk/document/sqlite/filter_sql.h"

namespace velk::document::sqlite::testing {
namespace {

// Tests filters at two levels. The FilterSqlTest cases compare the clause and parameters that
// filter_where_clause builds, with no database involved. The QueriesTest cases run filters, paging
// and counting against five documents planted by SetUp, and then against rows written by raw SQL
// that cannot be read back. The small builders here fill only the predicate fields their kind
// uses, so both levels describe filters the same way.
FilterPredicate eq(std::string path, cbor::Value v) {
  FilterPredicate p;
  p.kind = FilterPredicate::Kind::Eq;
  p.path = std::move(path);
  p.value = std::move(v);
  return p;
}
FilterPredicate is_null(std::string path) {
  FilterPredicate p;
  p.kind = FilterPredicate::Kind::IsNull;
  p.path = std::move(path);
  return p;
}
// The key is kept apart from the path; the clause joins them, so "share.users" and "k" look up
// $.share.users.k.
FilterPredicate has_key(std::string path, std::string key) {
  FilterPredicate p;
  p.kind = FilterPredicate::Kind::HasKey;
  p.path = std::move(path);
  p.key = std::move(key);
  return p;
}
FilterPredicate in(std::string path, std::vector<cbor::Value> values) {
  FilterPredicate p;
  p.kind = FilterPredicate::Kind::In;
  p.path = std::move(path);
  p.values = std::move(values);
  return p;
}

Bytes h32(std::uint8_t n) { return bytes_of(32, n); }

TEST(FilterSqlTest, EachPredicateKindBecomesItsTextAndParameters) {
  const std::string hex_ab = hex_encode(h32(0xab));
  struct Case {
    const char* name;
    std::vector<FilterPredicate> filter;
    WhereClause expected;
  };
  // The path and the value together choose the form. The hash and luid columns are compared with
  // raw bytes, while bytes inside a document are compared as hex under __buf. A value that cannot
  // be expressed turns the predicate into the constant 0, which matches no row. 2^63 does not fit
  // a signed 64-bit integer and wraps to its minimum. In a list the first value decides the form:
  // a leading null gives 0 for the whole list, while a later float keeps its placeholder with a
  // default SqlParam, so the count of ? still matches the parameters.
  const Case cases[] = {
      {"empty", {}, {"", {}}},
      {"type text", {eq("_type", text("note"))}, {"json_extract(doc, '$._type') = ?", {std::string("note")}}},
      {"parent bytes", {eq("parent", bytes(h32(0xab)))}, {"json_extract(doc, '$.parent.__buf') = ?", {hex_ab}}},
      {"integer", {eq("a.b", integer(-3))}, {"json_extract(doc, '$.a.b') = ?", {std::int64_t{-3}}}},
      {"integer above i64", {eq("n", cbor::Value::integer(cbor::Integer(1) << 63))},
       {"json_extract(doc, '$.n') = ?", {std::numeric_limits<std::int64_t>::min()}}},
      {"bool", {eq("done", cbor::Value::boolean(true))}, {"json_extract(doc, '$.done') = ?", {std::int64_t{1}}}},
      {"hash column", {eq("hash", bytes(h32(1)))}, {"hash = ?", {h32(1)}}},
      {"hash column short bytes", {eq("luid", bytes({1, 2}))}, {"luid = ?", {Bytes{1, 2}}}},
      {"hash column text", {eq("hash", text("x"))}, {"0", {}}},
      {"float", {eq("x", cbor::Value::floating(1.0))}, {"0", {}}},
      {"null", {eq("x", cbor::Value::null())}, {"0", {}}},
      {"is null prev_edit", {is_null("prev_edit")}, {"prev_edit IS NULL", {}}},
      {"is null column", {is_null("luid")}, {"luid IS NULL", {}}},
      {"is null field", {is_null("a.b")}, {"json_extract(doc, '$.a.b') IS NULL", {}}},
      {"has key", {has_key("share.users", "k")}, {"json_extract(doc, '$.share.users.k') IS NOT NULL", {}}},
      {"in empty", {in("x", {})}, {"0", {}}},
      {"in hashes", {in("hash", {bytes(h32(1)), bytes(h32(2)), bytes(h32(3))})},
       {"hash IN (?,?,?)", {h32(1), h32(2), h32(3)}}},
      {"in mixed", {in("_type", {text("a"), cbor::Value::floating(2.0), integer(4)})},
       {"json_extract(doc, '$._type') IN (?,?,?)", {std::string("a"), SqlParam{}, std::int64_t{4}}}},
      {"in first unexpressible", {in("x", {cbor::Value::null(), text("a")})}, {"0", {}}},
      {"two predicates keep parameter order",
       {eq("_type", text("t")), eq("x", cbor::Value::null()), eq("parent", bytes(h32(0xab)))},
       {"json_extract(doc, '$._type') = ? AND 0 AND json_extract(doc, '$.parent.__buf') = ?",
        {std::string("t"), hex_ab}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto where = filter_where_clause(c.filter);
    ASSERT_TRUE(where) << where.error();
    EXPECT_EQ(where->sql, c.expected.sql);
    EXPECT_TRUE(where->params == c.expected.params);
  }
}

// Field names are written into the SQL text inside a quoted JSON path and cannot be bound as
// parameters, so quotes, brackets, backslashes and control characters such as a newline must give
// an error.
TEST(FilterSqlTest, NamesThatCouldLeaveTheJsonPathAreRefused) {
  for (const char* name : {"a'b", "a\"b", "a[0]", "a\\b", "a\nb"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(filter_where_clause({eq(name, integer(1))}));
    // The key of a has-key predicate ends up in the same path, so it is held to the same rule.
    EXPECT_FALSE(filter_where_clause({has_key("share", name)}));
  }
  // Dots, hyphens, digits and underscores stay allowed; a dot separates the steps of the path.
  EXPECT_TRUE(filter_where_clause({eq("share.users.ab-cd_9", integer(1))}));
}

class QueriesTest : public DsTest {
 protected:
  // The luid is the same byte that fills the hash, which lets ids() detect a row paired with
  // another row's state.
  void put(std::uint8_t n, Document d, std::optional<Hash> prev = std::nullopt) {
    ASSERT_TRUE(store().put_document(hash_of(n), {std::move(d), {n}, prev}));
  }

  // Returns the first hash byte of each row, sorted, so callers compare sets and not the order of
  // the query. It uses EXPECT because gtest's fatal assertions need a function returning void.
  std::vector<std::uint8_t> ids(const PersistenceResult<std::vector<std::pair<Hash, StoredDocument>>>& r) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(r) << error_text(r);
    if (!r) return out;
    for (const auto& [h, d] : *r) {
      EXPECT_EQ(d.luid, Bytes{h.bytes()[0]});  // the row's own state travels with its key
      out.push_back(h.bytes()[0]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void SetUp() override {
    DsTest::SetUp();
    const Hash parent = hash_of(0xab);
    // The only row with a previous edit, so a null test on prev_edit finds the other four.
    put(1, doc({{"_type", text("note")}, {"parent", bytes(h32(0xab))}, {"done", cbor::Value::boolean(true)}}),
        parent);
    // Holds the integer 1 where row 1 holds true, to show that the two compare equal in SQL.
    put(2, doc({{"_type", text("note")}, {"parent", bytes(h32(0xab))}, {"done", integer(1)}}));
    put(3, doc({{"_type", text("task")}, {"parent", bytes(h32(0xab))},
                {"share", cbor::Value::map({{text("users"), cbor::Value::map({{text("k"), integer(1)}})}})}}));
    // Has no _type, and a field that is present but null.
    put(4, doc({{"parent", bytes(h32(0xab))}, {"nothing", cbor::Value::null()}}));
    // The only child of another parent, so filters and counts on 0xab must leave it out.
    put(5, doc({{"_type", text("note")}, {"parent", bytes(h32(0xcd))}}));
  }
};

TEST_P(QueriesTest, FindDocumentsByFilter) {
  using Ids = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Filter filter;
    Ids expected;
  };
  // json_extract gives 1 for JSON true, so a filter on true finds rows 1 and 2. It gives NULL both
  // for a missing field and for a JSON null, so the null test on "nothing" finds all five rows. In
  // the case with a null value the first predicate binds no parameter, and the second must still
  // get its own.
  const Case cases[] = {
      {"empty filter", {}, {1, 2, 3, 4, 5}},
      {"type", {eq("_type", text("note"))}, {1, 2, 5}},
      {"parent", {eq("parent", bytes(h32(0xab)))}, {1, 2, 3, 4}},
      {"true matches 1 too", {eq("done", cbor::Value::boolean(true))}, {1, 2}},
      {"hash column", {eq("hash", bytes(h32(3)))}, {3}},
      {"hash as text", {eq("hash", text("03"))}, {}},
      {"luid column", {eq("luid", bytes({4}))}, {4}},
      {"prev_edit is null", {is_null("prev_edit")}, {2, 3, 4, 5}},
      {"field missing or null", {is_null("nothing")}, {1, 2, 3, 4, 5}},
      {"type missing", {is_null("_type")}, {4}},
      {"has key", {has_key("share.users", "k")}, {3}},
      {"in hashes", {in("hash", {bytes(h32(1)), bytes(h32(5)), bytes(h32(9))})}, {1, 5}},
      {"in types", {in("_type", {text("task"), cbor::Value::floating(1.0)})}, {3}},
      {"in empty", {in("_type", {})}, {}},
      {"null value then a binding", {eq("x", cbor::Value::null()), eq("_type", text("note"))}, {}},
      {"two predicates", {eq("_type", text("note")), eq("parent", bytes(h32(0xab)))}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(store().find_documents(c.filter)), c.expected);
  }
}

TEST_P(QueriesTest, PagedIsNewestFirstAndClampsBounds) {
  // Keeps the order of the result, unlike ids(), since the order is what is tested here.
  auto order = [&](std::uint64_t limit, std::uint64_t offset, Filter f = {}) {
    std::vector<std::uint8_t> out;
    auto r = store().find_documents_paged(f, limit, offset);
    EXPECT_TRUE(r) << error_text(r);
    if (r) for (const auto& [h, d] : *r) out.push_back(h.bytes()[0]);
    return out;
  };
  EXPECT_EQ(order(10, 0), (std::vector<std::uint8_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(order(2, 1), (std::vector<std::uint8_t>{4, 3}));
  EXPECT_EQ(order(0, 0), (std::vector<std::uint8_t>{}));
  // Larger than SQLite's signed 64-bit integers. Cast directly it would become -1, and SQLite
  // takes a negative offset as 0, so the query with both bounds huge would return all five rows
  // instead of none.
  const auto huge = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(order(huge, 0).size(), 5u);
  EXPECT_EQ(order(huge, huge).size(), 0u);
  EXPECT_EQ(order(10, 0, {eq("_type", text("note"))}), (std::vector<std::uint8_t>{5, 2, 1}));

  // An edit keeps the place; deleting and writing again moves to the front.
  put(2, doc({{"_type", text("note")}}));
  // Row 2 was written again under the same hash, and it stays between 3 and 1.
  EXPECT_EQ(order(10, 0), (std::vector<std::uint8_t>{5, 4, 3, 2, 1}));
  ASSERT_TRUE(store().delete_document(hash_of(2)));
  put(2, doc({{"_type", text("note")}}));
  EXPECT_EQ(order(10, 0), (std::vector<std::uint8_t>{2, 5, 4, 3, 1}));
}

TEST_P(QueriesTest, CountByTypeGroupsChildrenUntypedFirst) {
  auto counts = store().count_by_type(hash_of(0xab));
  ASSERT_TRUE(counts) << error_text(counts);
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  // Rows 1 to 4 are the children of 0xab: row 4 counts under the empty name, 1 and 2 are notes, 3
  // is a task. The vectors are compared in order, so the sorting by type is checked as well.
  EXPECT_EQ(*counts, (Counts{{"", 1}, {"note", 2}, {"task", 1}}));
  auto none = store().count_by_type(hash_of(0x77));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A _type that is a number makes the whole count fail; it is neither skipped nor turned into
  // text.
  put(6, doc({{"_type", integer(3)}, {"parent", bytes(h32(0xab))}}));
  auto numeric = store().count_by_type(hash_of(0xab));
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().text.rfind("sqlite: ", 0), 0u) << numeric.error().text;
}

TEST_P(QueriesTest, BadRowsFailTheWholeList) {
  struct Case {
    const char* name;
    std::string row;
    std::string expected;
  };
  // Each row lists hash, doc, luid and prev_edit in table order, as the INSERT names no columns.
  // The lengths 31 and 33 lie on either side of the 32 bytes a hash needs. The five good rows from
  // SetUp are present too, so an error shows that one bad row is not silently dropped from the
  // list.
  const Case cases[] = {
      {"short hash", blob_literal(31, 0x40) + ", '{}', x'', NULL", "hash blob wrong length: 31"},
      {"array doc", blob_literal(32, 0x41) + ", '[]', x'', NULL",
       "doc: document must be a CBOR map at the top level"},
      {"not the document form", blob_literal(32, 0x42) + ", '{\"a\":{\"__buf\":\"z\"}}', x'', NULL",
       "doc: invalid __buf hex"},
      {"short prev", blob_literal(32, 0x43) + ", '{}', x'', " + blob_literal(33, 1),
       "hash blob wrong length: 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_sql("INSERT INTO _ds_documents VALUES (" + c.row + ")");
    auto r = store().find_documents({});
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix, so the message may go on with more detail.
    EXPECT_EQ(r.error().text.rfind(c.expected, 0), 0u) << r.error().text;
    // The planted row has the highest rowid. Removing it lets the next case fail for its own
    // reason only.
    raw_sql("DELETE FROM _ds_documents WHERE rowid = (SELECT MAX(rowid) FROM _ds_documents)");
  }
  // With the planted rows gone the same query succeeds again, so the errors came from those rows.
  EXPECT_TRUE(store().find_documents({}));
}

TEST_P(QueriesTest, UnsafeFieldNameIsAnErrorNotAQuery) {
  // Pasted into the path, this name would close the quote and give json_extract(doc, '$.x') = 1 OR
  // 1 = 1 OR json_extract(doc, '$.y') = ?, which is true for every row. The call must return an
  // error, not a list.
  auto r = store().find_documents({eq("x') = 1 OR 1 = 1 OR json_extract(doc, '$.y", integer(1))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("sqlite: unsafe field name in filter: ", 0), 0u) << r.error().text;
}

// Runs each QueriesTest case once on a plain and once on an encrypted file; the FilterSqlTest
// cases take no parameter and run once.
INSTANTIATE_TEST_SUITE_P(Files, QueriesTest, ::testing::Bool(), param_name);

}  // namespace
}  // namespace velk::document::sqlite::testing
