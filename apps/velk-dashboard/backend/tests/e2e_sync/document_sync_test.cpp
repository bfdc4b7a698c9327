// Documents travelling between two devices: each a dashboard backend with its
// own embedded core on loopback and its own state directory.
#include "sync_pair_fixture.h"

namespace velk::dashboard::testing {
namespace {

TEST_F(SyncPair, ADocumentCreatedOnAAppearsOnB) {
  const auto hash = add(*a_, ann_, shared_note("first"));
  ASSERT_EQ(hash.size(), 32u);
  EXPECT_TRUE(eventually([&] { return title_on(*b_, hash) == "first"; })) << state();
}

// Notes made while the devices are apart, more than one link frame holds:
// the replies come in pieces and B takes them all.
class SyncPairApart : public SyncPair {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_contacts()); }
};

TEST_F(SyncPairApart, MoreNotesThanOneFrameHoldsAllTravelOnceLinked) {
  constexpr int kNotes = 150;  // about 50 kB of entries; a frame holds 16 kB
  std::vector<std::uint64_t> sent;
  for (int i = 0; i < kNotes; ++i) {
    sent.push_back(a_->backend.send("document.add", Value::array({Value::bytes(ann_), Value::text("note"),
                                                                  shared_note("n" + std::to_string(i))})));
  }
  std::vector<cbor::ByteString> hashes;
  for (auto id : sent) {
    Answer added = a_->backend.reply(id);
    ASSERT_TRUE(added.ok && added.data.is_bytes()) << added.msg;
    hashes.push_back(added.data.as_bytes());
  }
  ASSERT_NO_FATAL_FAILURE(link());
  // The pages of one pull arrive in no set order of the notes: wait for all.
  const auto all_arrived = [&] {
    for (int i = 0; i < kNotes; ++i) {
      if (title_on(*b_, hashes[i]) != "n" + std::to_string(i)) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(all_arrived, std::chrono::seconds(90))) << state();
}

}  // namespace
}  // namespace velk::dashboard::testing
