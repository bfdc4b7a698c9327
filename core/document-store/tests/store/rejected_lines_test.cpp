// The "[sync] inject rejected" lines: a peer's entries refused for one
// reason are written once, naming the peer, then counted across its replies
// (one line with the count at most every ten minutes); another peer or
// another reason has a line of its own, and one reply's lines stay few.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "refused_fixture.h"

namespace velk::document {
namespace rejected_lines {

using namespace refused_fixture;

const Bytes kPeer(32, 0xc1), kOtherPeer(32, 0xd4);

// A reader whose rejected lines go to `written`, on a clock the test moves.
struct CountingReader : Reader {
  explicit CountingReader(const std::filesystem::path& ds) : Reader(ds) {
    store->rejected_lines = std::make_shared<Guarded<RepeatedLines>>(
        [this](const std::string& line) { written.push_back(line); }, [this] { return now_ms; },
        std::uint64_t{600'000}, std::size_t{16});
  }
  std::vector<std::string> written;
  std::uint64_t now_ms = 0;
};

TEST(RejectedLines, APeersEntriesRefusedForOneReasonAreWrittenOnceThenCounted) {
  Scratch dir;
  CountingReader reader(dir.ds());
  std::vector<SyncItem> junk;
  for (int i = 0; i < 6; ++i) junk.push_back(signed_by(note_log("junk " + std::to_string(i), kForger).genesis, kForger));
  const std::string from_peer = "[sync] inject rejected: invalid signature (peer c1c1c1c1..)";
  const std::string from_other = "[sync] inject rejected: invalid signature (peer d4d4d4d4..)";

  ::testing::internal::CaptureStderr();
  reader.from = kPeer;
  EXPECT_EQ(reader.take(junk[0]), Kind::Refused);
  EXPECT_EQ(reader.take(std::vector<SyncItem>{junk[1], junk[2]}), std::vector<Kind>(2, Kind::Refused));
  reader.from = kOtherPeer;
  EXPECT_EQ(reader.take(junk[3]), Kind::Refused);
  reader.now_ms += 300'000;
  reader.from = kPeer;
  EXPECT_EQ(reader.take(junk[4]), Kind::Refused);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), from_peer + "\n" + from_other + "\n");
  EXPECT_TRUE(reader.written.empty());

  // Ten minutes after its line, the peer's next refusal tells the count.
  reader.now_ms += 300'000;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reader.take(junk[5]), Kind::Refused);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(reader.written, std::vector<std::string>{from_peer + " — repeated 4 more times in 600 s"});
}

// Entries refused for reasons that differ (each names its root) each have
// their line, and one reply writes at most five of them.
TEST(RejectedLines, OneReplyWritesAtMostFiveLines) {
  Scratch dir;
  CountingReader reader(dir.ds());
  reader.from = kPeer;
  std::vector<SyncItem> page;
  for (int i = 0; i < 8; ++i) page.push_back(signed_by(note_log("missing " + std::to_string(i)).edit, kAuthor));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reader.take(page), std::vector<Kind>(8, Kind::Dropped));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 6) << err;
  std::size_t named = 0;
  for (auto at = err.find("edit references unknown root "); at != std::string::npos;
       at = err.find("edit references unknown root ", at + 1)) {
    ++named;
  }
  EXPECT_EQ(named, 5u) << err;
  EXPECT_NE(err.find("[sync] inject rejected 3 more entries of this reply\n"), std::string::npos) << err;
}

}  // namespace rejected_lines
}  // namespace velk::document
