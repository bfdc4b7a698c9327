/*
 * Writes small documents into fixed buffers and compares the bytes as hex. velk_cbor_writer_init()
 * opens a root map at once, while the bare form waits for one root call; velk_cbor_writer_finish()
 * closes what is still open and returns the length. Lack of room, null data or too deep nesting
 * spoils the writer, and finish then returns 0. Some refused calls do no such harm, such as
 * closing the root.
 */
#include <gtest/gtest.h>

#include <string>

#include "bytes_fixture.h"
#include "velk/core/cbor.h"

namespace {

using velk::core::test::hex;

TEST(CoreCborWriter, OneKeyedEntry) {
  uint8_t buf[64];
  velk_cbor_writer w;
  ASSERT_EQ(velk_cbor_writer_init(&w, buf, sizeof buf), 0);
  ASSERT_EQ(velk_cbor_append_int(&w, "a", 1), 0);
  // Five bytes: bf opens the root, 61 61 is the key, 01 the value, and finish adds ff.
  ASSERT_EQ(velk_cbor_writer_finish(&w), 5u);
  EXPECT_EQ(hex(buf, 5), "bf616101ff");
  EXPECT_EQ(velk_cbor_writer_buffer(&w), buf);
}

TEST(CoreCborWriter, BareRootValues) {
  struct Case {
    int (*write)(velk_cbor_writer*);
    const char* hex;
  };
  // The 7 shows that a nonzero argument is written as plain true, f5.
  const Case cases[] = {
      {[](velk_cbor_writer* w) { return velk_cbor_root_string(w, "x"); }, "6178"},
      {[](velk_cbor_writer* w) { return velk_cbor_root_bool(w, 7); }, "f5"},
      {[](velk_cbor_writer* w) { return velk_cbor_root_bool(w, 0); }, "f4"},
      {[](velk_cbor_writer* w) { return velk_cbor_root_null(w); }, "f6"},
      {[](velk_cbor_writer* w) { return velk_cbor_root_array(w); }, "9fff"},
      {[](velk_cbor_writer* w) { return velk_cbor_root_map(w); }, "bfff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    uint8_t buf[16];
    velk_cbor_writer w;
    velk_cbor_writer_init_bare(&w, buf, sizeof buf);
    ASSERT_EQ(c.write(&w), 0);
    const size_t n = velk_cbor_writer_finish(&w);
    EXPECT_EQ(hex(buf, n), c.hex);
  }
}

TEST(CoreCborWriter, RootOperationsNeedABareUnusedWriter) {
  uint8_t buf[16];
  velk_cbor_writer w;
  ASSERT_EQ(velk_cbor_writer_init(&w, buf, sizeof buf), 0);
  EXPECT_EQ(velk_cbor_root_string(&w, "x"), -1);  // the root map is open
  EXPECT_EQ(velk_cbor_writer_finish(&w), 0u);

  // Starting again clears the earlier failure, so the same writer can be reused.
  velk_cbor_writer_init_bare(&w, buf, sizeof buf);
  EXPECT_EQ(velk_cbor_append_text_item(&w, "x"), -1);  // no container open
  // Still succeeds after the refused item above, as that call did not spoil the writer. The second
  // root value does, and finish returns 0.
  ASSERT_EQ(velk_cbor_root_null(&w), 0);
  EXPECT_EQ(velk_cbor_root_null(&w), -1);  // one root value only
  EXPECT_EQ(velk_cbor_writer_finish(&w), 0u);
}

TEST(CoreCborWriter, NestedContainersWithAndWithoutKeys) {
  uint8_t buf[128];
  const uint8_t id[] = {0xAB, 0xCD};
  const uint8_t raw[] = {0x82, 0x01, 0x02};
  velk_cbor_writer w;
  ASSERT_EQ(velk_cbor_writer_init(&w, buf, sizeof buf), 0);
  ASSERT_EQ(velk_cbor_append_string(&w, "op", "ping"), 0);
  ASSERT_EQ(velk_cbor_open_array(&w, "hosts"), 0);
  ASSERT_EQ(velk_cbor_open_map_item(&w), 0);
  ASSERT_EQ(velk_cbor_append_bytes(&w, "id", id, sizeof id), 0);
  ASSERT_EQ(velk_cbor_append_bool(&w, "up", 1), 0);
  ASSERT_EQ(velk_cbor_close_map(&w), 0);
  // Inside an array the key is dropped: the expected bytes show 9f with no text before it.
  ASSERT_EQ(velk_cbor_open_array(&w, "ignored in an array"), 0);
  ASSERT_EQ(velk_cbor_append_text_item(&w, "t"), 0);
  ASSERT_EQ(velk_cbor_append_bytes_item(&w, id, 1), 0);
  // Raw data must already be one encoded item. 820102, the array [1, 2], is copied as it stands.
  ASSERT_EQ(velk_cbor_append_raw_item(&w, raw, sizeof raw), 0);
  ASSERT_EQ(velk_cbor_close_array(&w), 0);
  ASSERT_EQ(velk_cbor_close_array(&w), 0);
  // -4294967296 is -1 - 0xffffffff, so its argument still fits in four bytes: 3a ffffffff.
  ASSERT_EQ(velk_cbor_append_int64(&w, "big", -4294967296LL), 0);
  ASSERT_EQ(velk_cbor_append_int(&w, "neg", -5), 0);
  ASSERT_EQ(velk_cbor_append_raw(&w, "raw", raw, sizeof raw), 0);
  ASSERT_EQ(velk_cbor_open_map(&w, "open"), 0);  // left open: finish closes it
  const size_t n = velk_cbor_writer_finish(&w);
  EXPECT_EQ(hex(buf, n),
            "bf"
            "626f70" "6470696e67"
            "65686f737473" "9f"
            "bf" "626964" "42abcd" "627570" "f5" "ff"
            "9f" "6174" "41ab" "820102" "ff"
            "ff"
            "63626967" "3affffffff"
            "636e6567" "24"
            "63726177" "820102"
            "646f70656e" "bf" "ff"
            "ff");
}

TEST(CoreCborWriter, FullBufferFailsForGood) {
  uint8_t buf[10];
  velk_cbor_writer w;
  ASSERT_EQ(velk_cbor_writer_init(&w, buf, sizeof buf), 0);
  // The root, key and value need 1 + 3 + 21 = 25 bytes, and the buffer has 10.
  EXPECT_EQ(velk_cbor_append_string(&w, "op", std::string(20, 'x').c_str()), -1);
  // This entry takes only three bytes and would fit in a fresh buffer, but is refused because the
  // earlier failure sticks.
  EXPECT_EQ(velk_cbor_append_int(&w, "a", 1), -1);
  EXPECT_EQ(velk_cbor_open_map(&w, "m"), -1);
  EXPECT_EQ(velk_cbor_close_map(&w), -1);
  EXPECT_EQ(velk_cbor_writer_finish(&w), 0u);
  EXPECT_EQ(w.error, -1);
}

TEST(CoreCborWriter, FinishFailsWhenTheBreakBytesDoNotFit) {
  uint8_t buf[5];
  velk_cbor_writer w;
  ASSERT_EQ(velk_cbor_writer_init(&w, buf, sizeof buf), 0);
  ASSERT_EQ(velk_cbor_open_array(&w, "a"), 0);  // bf 61 61 9f
  // Four of the five bytes are used, and the array and the root need a break each.
  EXPECT_EQ(velk_cbor_writer_finish(&w), 0u);
}

TEST(CoreCborWriter, SixteenLevelsAtMost) {
  uint8_t buf[256];
  velk_cbor_writer w;
  ASSERT_EQ(velk_cbor_writer_init(&w, buf, sizeof buf), 0);
  for (int i = 1; i <= 15; ++i) {
    ASSERT_EQ(velk_cbor_open_array(&w, "k"), 0) << "level " << i;
  }
  // The root map is level 0, so fifteen arrays bring the depth to sixteen containers.
  EXPECT_EQ(w.level, 15);
  EXPECT_EQ(velk_cbor_open_map_item(&w), -1);  // a sixteenth below the root
  EXPECT_EQ(velk_cbor_writer_finish(&w), 0u);
}

TEST(CoreCborWriter, CloseAtTheRootIsRefused) {
  uint8_t buf[16];
  velk_cbor_writer w;
  ASSERT_EQ(velk_cbor_writer_init(&w, buf, sizeof buf), 0);
  // Only finish may close the root. The refusal leaves the writer usable, and the empty map still
  // comes out as two bytes.
  EXPECT_EQ(velk_cbor_close_map(&w), -1);
  EXPECT_EQ(velk_cbor_writer_finish(&w), 2u);
  EXPECT_EQ(hex(buf, 2), "bfff");
}

TEST(CoreCborWriter, InitOnATooSmallBufferFails) {
  velk_cbor_writer w;
  // The root map's first byte has nowhere to go. Later calls must keep failing instead of writing
  // through the null buffer.
  EXPECT_NE(velk_cbor_writer_init(&w, nullptr, 0), 0);
  EXPECT_EQ(velk_cbor_append_int(&w, "a", 1), -1);
  EXPECT_EQ(velk_cbor_writer_finish(&w), 0u);
}

TEST(CoreCborWriter, NullDataIsAFailureNotACrash) {
  uint8_t buf[32];
  velk_cbor_writer w;
  ASSERT_EQ(velk_cbor_writer_init(&w, buf, sizeof buf), 0);
  EXPECT_EQ(velk_cbor_append_string(&w, "k", nullptr), -1);
  EXPECT_EQ(velk_cbor_writer_finish(&w), 0u);
  // A fresh start is needed here, or the next call would fail only because of the previous error.
  ASSERT_EQ(velk_cbor_writer_init(&w, buf, sizeof buf), 0);
  EXPECT_EQ(velk_cbor_append_bytes(&w, "k", nullptr, 4), -1);
  EXPECT_EQ(velk_cbor_writer_finish(&w), 0u);
}

}  // namespace
