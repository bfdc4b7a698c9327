#include "velk/base/repeated_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk {
namespace {

constexpr std::uint64_t kInterval = 600'000;

class RepeatedLinesTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines;
  std::uint64_t now = 5'000;
  RepeatedLines log{[this](const std::string& l) { lines.push_back(l); }, [this] { return now; }, kInterval, 3};
};

TEST_F(RepeatedLinesTest, AFailureGoingOnIsWrittenOnceThenCountedEveryInterval) {
  for (int i = 0; i < 20; ++i) {
    log.write("relay 192.0.2.1:4000", "refused");
    now += 10'000;
  }
  // 20 occurrences over 190 s: the first line only, the rest counted.
  EXPECT_EQ(lines, std::vector<std::string>{"refused"});
  now = 5'000 + kInterval;
  log.write("relay 192.0.2.1:4000", "refused");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "refused — repeated 20 more times in 600 s");
  // The next interval counts from that line.
  now += kInterval - 1;
  log.write("relay 192.0.2.1:4000", "refused");
  EXPECT_EQ(lines.size(), 2u);
  now += 1;
  log.write("relay 192.0.2.1:4000", "refused");
  EXPECT_EQ(lines.back(), "refused — repeated 2 more times in 600 s");
}

TEST_F(RepeatedLinesTest, ANewKindWritesTheOldCountThenItself) {
  log.write("peer A", "refused");
  log.write("peer A", "refused");
  now += 3'000;
  EXPECT_TRUE(log.note("peer A", "unreachable"));  // the caller writes it
  EXPECT_EQ(lines, (std::vector<std::string>{"refused", "refused — repeated 1 more time in 3 s"}));
  // Back to the first kind: a change again, with nothing counted to tell.
  log.write("peer A", "unreachable");
  log.write("peer A", "refused");
  EXPECT_EQ(lines.back(), "refused");
  EXPECT_EQ(lines[2], "unreachable — repeated 1 more time in 0 s");
}

TEST_F(RepeatedLinesTest, SubjectsAreCountedApart) {
  log.write("peer A", "refused");
  log.write("peer B", "refused");
  log.write("peer A", "refused");
  log.write("peer B", "refused");
  EXPECT_EQ(lines, (std::vector<std::string>{"refused", "refused"}));
}

TEST_F(RepeatedLinesTest, SettlingWritesTheCountAndStartsAfresh) {
  log.settle("peer A");  // nothing known: nothing written
  log.write("peer A", "refused");
  log.settle("peer A");  // nothing counted: nothing more written
  EXPECT_EQ(lines, std::vector<std::string>{"refused"});
  log.write("peer A", "refused");
  log.write("peer A", "refused");
  log.write("peer A", "refused");
  now += 42'000;
  log.settle("peer A");
  log.write("peer A", "refused");
  EXPECT_EQ(lines, (std::vector<std::string>{"refused", "refused", "refused — repeated 2 more times in 42 s", "refused"}));
}

TEST_F(RepeatedLinesTest, TheOldestSubjectGoesFirstWithItsCount) {
  for (const char* peer : {"peer A", "peer B", "peer C"}) {
    log.write(peer, std::string("refused by ") + peer);
    log.write(peer, std::string("refused by ") + peer);
  }
  lines.clear();
  log.write("peer D", "refused by peer D");
  EXPECT_EQ(lines, (std::vector<std::string>{"refused by peer A — repeated 1 more time in 0 s", "refused by peer D"}));
  // Peer A was forgotten: its next failure is written in full; B went to make room.
  log.write("peer A", "refused by peer A");
  EXPECT_EQ(lines.back(), "refused by peer A");
  EXPECT_EQ(lines[2], "refused by peer B — repeated 1 more time in 0 s");
}

}  // namespace
}  // namespace velk
