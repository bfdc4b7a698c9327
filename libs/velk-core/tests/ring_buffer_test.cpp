/*
 * Checks two small core helpers: a ring buffer laid over the caller's own memory, and the hex dump
 * of a byte array that goes to the log.
 */
#include "velk/core/ring_buffer.h"

#include <gtest/gtest.h>

#include "velk/core/diagnostics.h"
#include "test_support.h"

namespace {

TEST(RingBuffer, ShortWriteWhenFullAndReadsAcrossTheWrap) {
  uint8_t memory[8];
  ring_buffer ring;
  ring_buffer_init(&ring, memory, sizeof memory);
  const uint8_t first[] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(ring_buffer_write(&ring, first, 6), 6u);
  ASSERT_EQ(ring_buffer_skip(&ring, 1), 1u);  // read position 1, 5 bytes held
  const uint8_t more[] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  // With 5 of the 8 bytes held only 3 more fit: 10 and 11 go to indexes 6 and 7, and 12 wraps to
  // index 0.
  EXPECT_EQ(ring_buffer_write(&ring, more, 10), 3u);
  EXPECT_EQ(ring_buffer_space(&ring), 0u);
  uint8_t out[10] = {};
  EXPECT_EQ(ring_buffer_read(&ring, out, 10), 8u);
  const uint8_t expected[] = {2, 3, 4, 5, 6, 10, 11, 12};
  EXPECT_EQ(memcmp(out, expected, 8), 0);
  EXPECT_EQ(ring_buffer_length(&ring), 0u);
  EXPECT_EQ(ring_buffer_skip(&ring, 4), 0u);
}

TEST(DebugPrintArray, SilentBelowLevel8AndWrapsLines) {
  velk_test::log_capture log;
  // 300 does not fit in one byte: the dump counts 300 - 256 = 44 bytes, so 2b is the last one
  // printed and 2c must not appear.
  uint8_t bytes[300];
  for (int i = 0; i < 300; ++i) bytes[i] = static_cast<uint8_t>(i);
  velk_debug_print_array(7, "x", bytes, 300);
  EXPECT_EQ(log.str(), "");
  velk_debug_print_array(8, "x", bytes, 300);
  const std::string& out = log.str();
  EXPECT_EQ(out.rfind("x: print_array len: 44:\n  00 01 ", 0), 0u);
  // 44 bytes: a first line of 32, then one of 12.
  EXPECT_NE(out.find("1e 1f \n  20 "), std::string::npos);
  EXPECT_NE(out.find("2b \n"), std::string::npos);
  EXPECT_EQ(out.find("2c "), std::string::npos);
}

}  // namespace
