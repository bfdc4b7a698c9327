// The order of a change over real files: it commits to ds.db first, with
// nothing of the core awaited while ds.db is held; then its render list
// reaches rendered.db whole or not at all. A render that fails leaves the
// change committed and reported as done, is printed once with its root,
// and the root is rendered again in full.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "edit_builders.h"
#include "fakes.h"
#include "two_databases.h"
#include "velk/document/render_sqlite/rendered_connection.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document {
namespace {

using testing::by;
using testing::FarNode;
using testing::flag;
using testing::kAnn;
using testing::note;
using testing::rendered_key;
using testing::set_field;
using testing::tags;
using testing::TwoDatabases;

// The second operation of the list, the insert into note_tags, fails while
// a view takes the table's name; the first, the note's row, must not stay.
// The failure lasts: the render in full tried at once fails the same way.
constexpr const char* kBlockTags = "CREATE VIEW note_tags AS SELECT 1 AS doc_hash";
constexpr const char* kFreeTags = "DROP VIEW note_tags";

struct FailedRender {
  const char* name;
  // Makes a change whose render list fails on its second operation and
  // gives the change's root; `near` is ready, `far` makes entries.
  std::function<Hash(TwoDatabases& near, FarNode& far)> change;
};

TEST(RenderAfterCommit, AFailedRenderLeavesTheChangeCommittedAndDoneAndItsRootIsRenderedAgain) {
  const std::vector<FailedRender> cases = {
      {"add",
       [](TwoDatabases& near, FarNode&) {
         near.on_rendered(kBlockTags);
         auto made = add(*near.store, "note", note("tagged", tags({"t1"})), kAnn);
         EXPECT_TRUE(made) << made.error().display();
         return made ? made.value() : Hash{};
       }},
      {"edit",
       [](TwoDatabases& near, FarNode&) {
         const Hash root = add(*near.store, "note", note("plain"), kAnn).value();
         near.on_rendered(kBlockTags);
         auto out = edit(*near.store, by(root), set_field("tags", tags({"t1"})), kAnn, std::nullopt);
         EXPECT_TRUE(out) << out.error().display();
         return root;
       }},
      {"inject",
       [](TwoDatabases& near, FarNode& far) {
         Hash root;
         const SyncItem item = far.genesis("tagged", tags({"t1"}), &root);
         near.on_rendered(kBlockTags);
         auto out = inject(*near.store, item, kAnn);
         EXPECT_TRUE(out && out->kind == InjectOutcome::Kind::Applied);
         return root;
       }},
      {"pulled batch",
       [](TwoDatabases& near, FarNode& far) {
         Hash root, other;
         const std::vector<SyncItem> items = {far.genesis("tagged", tags({"t1"}), &root),
                                              far.genesis("untagged", tags({}), &other)};
         near.on_rendered(kBlockTags);
         // Both stored, so the puller passes both.
         const auto outcomes = inject_pulled_entries(*near.store, kAnn, items, false);
         EXPECT_EQ(outcomes.size(), 2u);
         for (const auto& outcome : outcomes) EXPECT_EQ(outcome.kind, PulledEntryOutcome::Kind::Applied);
         // The other entry's list stands on its own.
         EXPECT_THAT(near.content_of(other), ::testing::HasSubstr("untagged"));
         return root;
       }},
  };
  for (const FailedRender& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDatabases near;
    FarNode far;
    ASSERT_TRUE(near.store && far.store);
    ::testing::internal::CaptureStderr();
    const Hash root = c.change(near, far);
    const std::string printed = ::testing::internal::GetCapturedStderr();

    // ds.db holds the change with its log entry.
    auto row = near.db->get_document(root);
    ASSERT_TRUE(row && row.value());
    EXPECT_EQ(row.value()->doc.get("tags")->as_array().size(), 1u);
    ASSERT_TRUE(row.value()->prev_edit);
    EXPECT_TRUE(near.db->get_log_entry(*row.value()->prev_edit).value());
    // rendered.db has nothing of the failed list: no tag, and the row as it was.
    EXPECT_THAT(near.content_of(root), ::testing::Not(::testing::HasSubstr("t1")));
    if (std::string(c.name) == "edit") {
      EXPECT_THAT(near.content_of(root), ::testing::HasSubstr("plain"));
    }
    // The failure is printed once, with the root, and the root marked stale
    // where a restart finds it.
    EXPECT_THAT(printed, ::testing::HasSubstr("[render] " + root.hex() + ": "));
    EXPECT_EQ(printed.find(root.hex()), printed.rfind(root.hex())) << printed;
    EXPECT_THAT(near.lagging(), ::testing::ElementsAre(root));
    EXPECT_THAT(near.db->render_stale_roots().value(), ::testing::Contains(root));

    // The root's next render renders it in full: its row and its tag's
    // temporal row, which the later change alone would never make.
    near.on_rendered(kFreeTags);
    const Update later = set_field("title", cbor::Value::text("later"));
    ASSERT_TRUE(edit(*near.store, by(root), later, kAnn, std::nullopt));
    EXPECT_THAT(near.content_of(root),
                ::testing::AllOf(::testing::HasSubstr("later"), ::testing::HasSubstr("t1")));
    EXPECT_THAT(near.rendered_rows("SELECT json_extract(row, '$.id') FROM note_tags WHERE removed_at IS NULL "
                                   "AND hex(doc_hash) = upper('" + root.hex() + "')"),
                ::testing::ElementsAre("t1"));
    EXPECT_TRUE(near.lagging().empty());
  }
}

// A core stand-in that keeps its first caller until release() (or a minute,
// a safety net).
class SlowCore final : public DocumentSigner, public SignatureVerifier {
 public:
  Result<Signature, std::string> sign(std::span<const std::uint8_t> uid, const Hash& hash,
                                      std::span<const std::uint8_t> claim) override {
    hold();
    return plain_.sign(uid, hash, claim);
  }
  VerifyOutcome verify(std::span<const std::uint8_t>, const Hash&, const Signature&,
                       std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    hold();
    return VerifyOutcome::Valid;
  }
  // Waits until a call is held; false after a minute.
  bool wait_held() {
    return held_.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  void release() { release_.set_value(); }

 private:
  void hold() {
    if (std::exchange(first_, false)) {
      held_.set_value();
      (void)release_future_.wait_for(std::chrono::seconds(60));
    }
  }
  testing::FakeSigner plain_;
  bool first_ = true;
  std::promise<void> held_;
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
};

struct CoreWait {
  const char* name;
  // Runs one store operation that calls the core on `store` (whose signer
  // and verifier are the stand-in); `root` is a live note, `trashed` a
  // deleted one, `far` makes entries.
  std::function<void(DocumentStore& store, const Hash& root, const Hash& trashed, FarNode& far)> run;
};

TEST(RenderAfterCommit, NoOperationHoldsDsDbWhileTheCoreSignsOrVerifies) {
  const std::vector<CoreWait> cases = {
      {"add",
       [](DocumentStore& s, const Hash&, const Hash&, FarNode&) {
         EXPECT_TRUE(add(s, "note", note("new"), kAnn));
       }},
      {"edit",
       [](DocumentStore& s, const Hash& root, const Hash&, FarNode&) {
         EXPECT_TRUE(edit(s, by(root), set_field("title", cbor::Value::text("x")), kAnn, std::nullopt));
       }},
      {"delete",
       [](DocumentStore& s, const Hash& root, const Hash&, FarNode&) {
         EXPECT_TRUE(edit(s, by(root), flag(false), kAnn, std::nullopt));
       }},
      {"restore",
       [](DocumentStore& s, const Hash&, const Hash& trashed, FarNode&) {
         EXPECT_TRUE(edit(s, by(trashed), flag(true), kAnn, std::nullopt));
       }},
      {"inject",
       [](DocumentStore& s, const Hash&, const Hash&, FarNode& far) {
         Hash made;
         auto out = inject(s, far.genesis("far", tags({}), &made), kAnn);
         EXPECT_TRUE(out && out->kind == InjectOutcome::Kind::Applied);
       }},
      {"pulled batch",
       [](DocumentStore& s, const Hash&, const Hash&, FarNode& far) {
         Hash made;
         const std::vector<SyncItem> items = {far.genesis("far", tags({}), &made)};
         EXPECT_EQ(inject_pulled_entries(s, kAnn, items, false).front().kind,
                   PulledEntryOutcome::Kind::Applied);
       }},
  };
  for (const CoreWait& c : cases) {
    SCOPED_TRACE(c.name);
    TwoDatabases near;
    FarNode far;
    ASSERT_TRUE(near.store && far.store);
    const Hash root = add(*near.store, "note", note("live"), kAnn).value();
    const Hash trashed = add(*near.store, "note", note("gone"), kAnn).value();
    ASSERT_TRUE(edit(*near.store, by(trashed), flag(false), kAnn, std::nullopt));
    auto core = std::make_shared<SlowCore>();
    near.store->signer = core;
    near.store->verifier = core;

    std::thread op([&] { c.run(*near.store, root, trashed, far); });
    ASSERT_TRUE(core->wait_held());
    // The core holds the operation until the read is answered: a read
    // that waited for it would wait out the safety net.
    auto reading = std::async(std::launch::async, [&] { return near.db->get_document(root); });
    const bool answered = reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    core->release();
    op.join();
    EXPECT_TRUE(answered) << "the read waited for the core";
    ASSERT_TRUE(reading.get());
  }
}

// A pulled batch takes rendered.db only for its own renders, after its
// commit: a change made meanwhile elsewhere is rendered and visible to
// another reader of rendered.db at once, not held back in the batch.
TEST(RenderAfterCommit, ABatchKeepsOtherRendersOutOfItsTransaction) {
  TwoDatabases near;
  FarNode far;
  ASSERT_TRUE(near.store && far.store);
  auto core = std::make_shared<SlowCore>();
  near.store->verifier = core;
  Hash pulled;
  const std::vector<SyncItem> items = {far.genesis("pulled", tags({}), &pulled)};
  std::thread batch([&] { (void)inject_pulled_entries(*near.store, kAnn, items, false); });
  ASSERT_TRUE(core->wait_held());

  auto local =
      std::async(std::launch::async, [&] { return add(*near.store, "note", note("local"), kAnn); });
  const bool done = local.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(done) << "add waited for the batch";
  std::vector<std::string> seen;
  if (done) {
    auto other_reader = open_rendered_db(near.dir.path() / "rendered.db", rendered_key());
    ASSERT_TRUE(other_reader);
    seen = TwoDatabases::column(*other_reader->connection, "SELECT content FROM note");
  }
  core->release();
  batch.join();
  ASSERT_TRUE(local.get());
  EXPECT_THAT(seen, ::testing::ElementsAre(::testing::HasSubstr("local")));
  EXPECT_THAT(near.content_of(pulled), ::testing::HasSubstr("pulled"));
}

}  // namespace
}  // namespace velk::document
