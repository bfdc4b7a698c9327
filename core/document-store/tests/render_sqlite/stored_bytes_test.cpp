// What a rendered temporal row takes on disk stays within what the store
// weighs it at (stored_bytes_at_most), whatever its fields: a "key" entry is
// written again in its own column and index.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "render_fixture.h"

namespace velk::document::testing {
namespace {

using StoredBytesTest = RenderedDbTest;

// Each case writes to a table of its own and reads bytes_in_use() before and after, so the
// difference is that case's growth alone. The weights of its inserts are summed along the way, and
// the growth must lie between a quarter of that sum and the whole of it.
TEST_F(StoredBytesTest, RowsTakeNoMoreThanTheirWeight) {
  struct Case {
    const char* what;
    int rows;
    cbor::Value (*element)(int i);
  };
  const Case cases[] = {
      {"small rows", 3000, [](int i) { return M({{"id", T("i" + std::to_string(i))}, {"n", I(i)}}); }},
      {"a large field", 60,
       [](int i) { return M({{"id", T("i" + std::to_string(i))}, {"text", T(std::string(60000, 'y'))}}); }},
      {"a large key", 60, [](int) { return M({{"id", T("i0")}, {"key", T(std::string(60000, 'k'))}}); }},
      {"a key of 2,000 bytes", 600,
       [](int i) { return M({{"key", T(std::string(2000, static_cast<char>('a' + i % 26)))}}); }},
      {"a large byte-string key and adder", 60,
       [](int) { return M({{"key", B(Bytes(30000, 0x5a))}, {"addedBy", B(Bytes(30000, 0x07))}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // c has to stay a reference into cases for this subtraction to give the index: the small rows
    // go to t_0, the large field to t_1.
    const std::string table = std::string("t_") + std::to_string(&c - cases);
    const std::uint64_t before = db_.renderer->bytes_in_use();
    std::uint64_t weighed = 0;
    for (int i = 0; i < c.rows; ++i) {
      cbor::Value row = c.element(i);
      cbor::Map entries = row.as_map();
      // The seed wraps at 256, so row 256 has the seed of row 0 and the 3,000 small rows share 256
      // of them. The archive loop works out the same seed from i to name the row it closes.
      entries.emplace_back(T("docHash"), HB(static_cast<std::uint8_t>(i * 37)));
      entries.emplace_back(T("addedAt"), I(1000 + i));
      const TemporalInsert insert{table, cbor::Value::map(std::move(entries))};
      // Only inserts are weighed. The archives below add nothing to the sum, so an insert's weight
      // has to cover its later archiving too.
      weighed += stored_bytes_at_most(insert);
      ASSERT_TRUE(render({insert}));
    }
    // Archived too, as later history does to them.
    for (int i = 0; i < c.rows; i += 2) {
      // The first two cases have no "key" field and archive with a null key.
      const cbor::Value key = c.element(i).find("key") ? *c.element(i).find("key") : cbor::Value::null();
      ASSERT_TRUE(render({TemporalArchive{table, H(static_cast<std::uint8_t>(i * 37)), "key", key, 5000 + i,
                                          Bytes(32, 0x0e)}}));
    }
    // Unsigned: if the use had shrunk, this would wrap to a huge number and fail the upper bound.
    const std::uint64_t grown = db_.renderer->bytes_in_use() - before;
    EXPECT_LE(grown, weighed);
    // Without a lower bound, any huge weight would pass. A sum of 400 needs a growth of at least
    // 100.
    EXPECT_GE(4 * grown, weighed) << "weighed far above what it takes";
  }
}

// A document's row, whatever its fields, byte strings shown as hex in it.
TEST_F(StoredBytesTest, DocumentRowsTakeNoMoreThanTheirWeight) {
  struct Case {
    const char* what;
    int rows;
    cbor::Value (*content)(int i);
  };
  // Hex takes two digits a byte, so the two 20,000-byte strings of the last case come to 80,000
  // characters in a row.
  const Case cases[] = {
      {"small rows", 2000, [](int i) { return M({{"title", T("t" + std::to_string(i))}}); }},
      {"a large field", 60, [](int) { return M({{"text", T(std::string(60000, 'y'))}}); }},
      {"large byte strings", 60,
       [](int) { return M({{"list", cbor::Value::array({B(Bytes(20000, 0x5a)), B(Bytes(20000, 0x07))})}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string type = std::string("d_") + std::to_string(&c - cases);
    const std::uint64_t before = db_.renderer->bytes_in_use();
    std::uint64_t weighed = 0;
    for (int i = 0; i < c.rows; ++i) {
      std::array<std::uint8_t, Hash::kSize> root{};
      // Two bytes of i keep the 2,000 roots apart: row 300 gets 44 and 1, where one byte alone
      // would repeat row 44.
      root[0] = static_cast<std::uint8_t>(i);
      root[1] = static_cast<std::uint8_t>(i >> 8);
      const Upsert upsert{Document::from_value(c.content(i)).value(), Hash(root), type};
      weighed += stored_bytes_at_most(upsert);
      ASSERT_TRUE(render({upsert}));
    }
    const std::uint64_t grown = db_.renderer->bytes_in_use() - before;
    EXPECT_LE(grown, weighed);
    EXPECT_GE(4 * grown, weighed) << "weighed far above what it takes";
  }
}

}  // namespace
}  // namespace velk::document::testing
