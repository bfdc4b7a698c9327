// A pulled reply holds ds.db and the store's turn in slices: a local write
// waits for the slice under way, not for the whole reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "two_databases.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document {
namespace {

using testing::FarNode;
using testing::kAnn;
using testing::note;
using testing::TwoDatabases;

// Passes every call on, noting the roots each one wrote for, in call order.
class RecordingRenderer final : public RenderHandler {
 public:
  explicit RecordingRenderer(std::shared_ptr<RenderHandler> next) : next_(std::move(next)) {}

  Status render(const std::vector<RenderOp>& ops) override {
    note_call({&ops});
    return next_->render(ops);
  }
  std::vector<Status> render_batch(const std::vector<std::vector<RenderOp>>& lists) override {
    std::vector<const std::vector<RenderOp>*> all;
    for (const auto& ops : lists) all.push_back(&ops);
    note_call(all);
    return next_->render_batch(lists);
  }

  // The index of the first call that wrote for `root`, or -1.
  int call_of(const Hash& root) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      if (calls_[i].count(root) != 0) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  void note_call(const std::vector<const std::vector<RenderOp>*>& lists) {
    std::set<Hash> roots;
    for (const auto* ops : lists) {
      for (const RenderOp& op : *ops) {
        if (auto root = root_of(op)) roots.insert(*root);
      }
    }
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(roots));
  }

  std::shared_ptr<RenderHandler> next_;
  mutable std::mutex mutex_;
  std::vector<std::set<Hash>> calls_;
};

TEST(IntakeSlices, ALocalAddWaitsForTheSliceUnderWayNotTheWholeReply) {
  TwoDatabases near;
  FarNode far;
  ASSERT_TRUE(near.store && far.store);
  std::vector<SyncItem> reply;
  std::vector<Hash> roots;
  for (int i = 0; i < 20; ++i) {
    Hash root;
    reply.push_back(far.genesis(("far " + std::to_string(i)).c_str(), testing::tags({}), &root));
    roots.push_back(root);
  }
  auto recording = std::make_shared<RecordingRenderer>(near.renderer);
  near.store->render_handler = recording;
  near.store->intake_slice = std::chrono::milliseconds(0);
  std::promise<void> in_line;
  std::once_flag told;
  near.store->commit_order->on_wait = [&] { std::call_once(told, [&] { in_line.set_value(); }); };

  // The reply's first slice renders while it holds the turn; the local add
  // comes in then and takes its place in line.
  near.renderer->hold(roots.front());
  auto intake = std::async(std::launch::async, [&] { return inject_pulled_entries(*near.store, kAnn, reply, false); });
  ASSERT_TRUE(near.renderer->wait_held());
  auto mine = std::async(std::launch::async, [&] { return add(*near.store, "note", note("mine"), kAnn); });
  const bool waited = in_line.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  near.renderer->release();
  ASSERT_TRUE(waited);
  const auto outcomes = intake.get();
  const auto added = mine.get();
  ASSERT_TRUE(added);

  ASSERT_EQ(outcomes.size(), reply.size());
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.kind, PulledEntryOutcome::Kind::Applied);
  const int local = recording->call_of(added.value());
  ASSERT_GE(local, 0);
  EXPECT_LT(local, recording->call_of(roots.back())) << "the local add waited for the whole reply";
  EXPECT_EQ(near.rendered_rows("SELECT count(*) FROM note"), std::vector<std::string>{"21"});
}

}  // namespace
}  // namespace velk::document
