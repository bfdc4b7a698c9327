// Edits, deletions and restores travelling both ways, concurrent edits of
// one root converging, and a document that is not shared staying home.
#include "sync_pair_fixture.h"

namespace velk::dashboard::testing {
namespace {

// Bob may edit Ann's note because shared_note sets write "*" to "any" and shares the note with
// both identities.
TEST_F(SyncPair, AnEditOnBAppearsOnA) {
  const auto hash = add(*a_, ann_, shared_note("draft"));
  // B has to show the draft before Bob edits it; without this wait the edit would race the sync
  // that brings the document.
  ASSERT_TRUE(eventually([&] { return title_on(*b_, hash) == "draft"; })) << state();
  Answer edited = set_field(*b_, bob_, hash, "title", "edited on B");
  ASSERT_TRUE(edited.ok) << edited.code << " " << edited.msg;
  EXPECT_TRUE(eventually([&] { return title_on(*a_, hash) == "edited on B"; })) << state();
}

TEST_F(SyncPair, ADeleteAndARestoreTravel) {
  const auto hash = add(*a_, ann_, shared_note("doomed"));
  ASSERT_TRUE(eventually([&] { return title_on(*b_, hash) == "doomed"; })) << state();

  Answer deleted = a_->backend.call("document.delete", Value::array({Value::bytes(ann_), Value::bytes(hash)}));
  ASSERT_TRUE(deleted.ok) << deleted.code << " " << deleted.msg;
  // get also gives null for a failed call or a document that never arrived, so in_trash is what
  // shows that the deletion itself reached B.
  EXPECT_TRUE(eventually([&] { return get(*b_, hash).is_null() && in_trash(*b_, hash); })) << state();

  // Ann deleted on A but Bob restores on B, so the restore has to cross in the opposite direction
  // to the delete.
  Answer restored = b_->backend.call("trash.restore", Value::array({Value::bytes(bob_), Value::bytes(hash)}));
  ASSERT_TRUE(restored.ok) << restored.code << " " << restored.msg;
  EXPECT_TRUE(eventually([&] { return title_on(*a_, hash) == "doomed" && !in_trash(*a_, hash); })) << state();
}

TEST_F(SyncPair, ConcurrentEditsOfOneRootConvergeToOneContentHash) {
  const auto hash = add(*a_, ann_, shared_note("base"));
  ASSERT_TRUE(eventually([&] { return title_on(*b_, hash) == "base"; })) << state();

  // Both sides edit the same field and a field of their own, without
  // waiting for each other.
  for (int round = 0; round < 3; ++round) {
    const std::string n = std::to_string(round);
    // send returns an id at once and reply collects the answer later; with call, A's edit would be
    // answered before B's was even sent.
    const auto on_a = a_->backend.send(
        "document.edit", Value::array({Value::bytes(ann_), Value::bytes(hash),
                                       Value::map({{Value::text("$set"),
                                                    Value::map({{Value::text("title"), Value::text("A" + n)},
                                                                {Value::text("fromA"), Value::text(n)}})}})}));
    const auto on_b = b_->backend.send(
        "document.edit", Value::array({Value::bytes(bob_), Value::bytes(hash),
                                       Value::map({{Value::text("$set"),
                                                    Value::map({{Value::text("title"), Value::text("B" + n)},
                                                                {Value::text("fromB"), Value::text(n)}})}})}));
    Answer a = a_->backend.reply(on_a);
    Answer b = b_->backend.reply(on_b);
    ASSERT_TRUE(a.ok && b.ok) << a.msg << " / " << b.msg;
  }
  EXPECT_TRUE(eventually([&] {
    // Rounds run from 0 to 2, so "2" is the last value of each side's own field, and seeing it on
    // the other device shows the final edit crossed. The title may end as "A2" or "B2": the test
    // does not pick a winner, it only asks for the same content on both.
    return field_on(*a_, hash, "fromB") == "2" && field_on(*b_, hash, "fromA") == "2" &&
           content_hash(*a_, hash) == content_hash(*b_, hash);
  })) << cbor::diagnostic(get(*a_, hash)) << "\n" << cbor::diagnostic(get(*b_, hash)) << "\n" << state();
  // content_hash is an empty string for a document without state, and two empty strings compare
  // equal, so the match above must rest on a real digest.
  EXPECT_FALSE(content_hash(*a_, hash).empty());
}

TEST_F(SyncPair, ADocumentNotSharedDoesNotTravel) {
  Value private_note = shared_note("private");
  // Relies on the order in which note_shared_by lists its pairs: title at 0, share at 1, write at
  // 2. Reordering them there would make this erase another field.
  private_note.as_map().erase(private_note.as_map().begin() + 1);  // no "share"
  const auto kept = add(*a_, ann_, private_note);
  // add returns an empty hash on failure, and looking for an empty hash on B would prove nothing.
  ASSERT_EQ(kept.size(), 32u);
  // A shared document made after it reaching B shows that the pull that
  // could have carried the first one has happened.
  const auto shared = add(*a_, ann_, shared_note("public"));
  ASSERT_TRUE(eventually([&] { return title_on(*b_, shared) == "public"; })) << state();
  // A second change that crosses after the first gives the private note another chance to leak
  // before its absence is checked.
  Answer edited = set_field(*a_, ann_, shared, "title", "public 2");
  ASSERT_TRUE(edited.ok) << edited.msg;
  ASSERT_TRUE(eventually([&] { return title_on(*b_, shared) == "public 2"; })) << state();
  EXPECT_TRUE(get(*b_, kept).is_null());
  EXPECT_FALSE(in_trash(*b_, kept));
}

}  // namespace
}  // namespace velk::dashboard::testing
