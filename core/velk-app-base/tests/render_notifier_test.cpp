#include "velk/app_base/render_notifier.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace velk::app_base {
namespace {

using namespace std::chrono_literals;

class FakeRenderer final : public document::RenderHandler {
 public:
  Result<std::monostate, std::string> render(const std::vector<document::RenderOp>&) override {
    ++calls;
    if (fail) return err(std::string("disk full"));
    return std::monostate{};
  }
  // Every list fails while `fail` holds; otherwise the first `fail_first` do.
  std::vector<Status> render_batch(const std::vector<std::vector<document::RenderOp>>& lists) override {
    ++batches;
    std::vector<Status> out;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      const bool failing = fail || static_cast<int>(i) < fail_first;
      out.push_back(failing ? Status(err(std::string("disk full"))) : Status(std::monostate{}));
    }
    return out;
  }
  std::atomic<int> calls{0};
  std::atomic<int> batches{0};
  std::atomic<int> fail_first{0};
  std::atomic<bool> fail{false};
};

// Waits until `ready` holds; the bound only keeps a fault from hanging the
// run, so it is far beyond what a loaded machine needs.
template <typename F>
bool eventually(F ready) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return ready();
}

class RenderNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_.add_listener([this](std::string_view name, std::span<const cbor::Value> args) {
      EXPECT_EQ(name, "document.changed");
      EXPECT_TRUE(args.empty());
      ++emitted_;
    });
  }
  // Ends whatever window is still open, so the runtime can join its task:
  // time runs on until the runtime is gone, since on a loaded machine the
  // task may begin its sleep only after any number of advances.
  void TearDown() override {
    ticking_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        clock_->advance(std::chrono::hours(1));
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  Result<std::monostate, std::string> change() { return notifier_.render(one_op_); }
  // Lets the trailing task finish the window it sleeps in.
  void end_window(int nth) {
    ASSERT_TRUE(eventually([&] { return clock_->slept() >= RenderNotifier::kWindow * nth; }));
    clock_->advance(RenderNotifier::kWindow);
  }

  // The documents each announcement named, in order.
  std::vector<std::vector<document::Hash>> told() {
    std::lock_guard lock(told_mutex_);
    return told_;
  }

  std::shared_ptr<FakeRenderer> inner_ = std::make_shared<FakeRenderer>();
  std::shared_ptr<sdk::ManualClock> clock_ = std::make_shared<sdk::ManualClock>();
  std::jthread ticking_;  // stopped after runtime_ has joined its tasks
  SignalBus bus_;
  std::atomic<int> emitted_{0};
  std::mutex told_mutex_;  // with told_, outlives the trailing task runtime_ joins
  std::vector<std::vector<document::Hash>> told_;
  sdk::Executor runtime_{1};
  RenderNotifier notifier_{inner_, bus_, runtime_, clock_, [this](std::vector<document::Hash> roots) {
                             std::lock_guard lock(told_mutex_);
                             told_.push_back(std::move(roots));
                           }};
  std::vector<document::RenderOp> one_op_{document::Delete{"note", document::Hash{}}};
};

TEST_F(RenderNotifierTest, OneChangeAnnouncesOnceAndTheWindowClosesSilently) {
  ASSERT_TRUE(change());
  EXPECT_EQ(emitted_, 1);
  end_window(1);
  // The window closed: the next change is a new leading edge at once.
  ASSERT_TRUE(eventually([&] { return clock_->slept() >= 250ms; }));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(emitted_, 1);
  ASSERT_TRUE(eventually([&] {
    (void)change();
    return emitted_ == 2;
  }));
}

TEST_F(RenderNotifierTest, ChangesInsideAWindowFoldIntoOneTrailingAnnouncement) {
  ASSERT_TRUE(change());
  ASSERT_TRUE(change());
  ASSERT_TRUE(change());
  EXPECT_EQ(emitted_, 1);
  end_window(1);
  ASSERT_TRUE(eventually([&] { return emitted_ == 2; }));
  // That window saw a change, so another full window follows; it stays quiet.
  end_window(2);
  ASSERT_TRUE(eventually([&] { return clock_->slept() >= 500ms; }));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(emitted_, 2);
  EXPECT_EQ(inner_->calls, 3);
}

TEST_F(RenderNotifierTest, SteadyChangesAnnounceOncePerWindow) {
  ASSERT_TRUE(change());
  for (int window = 1; window <= 4; ++window) {
    ASSERT_TRUE(change());  // a change inside every window
    end_window(window);
    ASSERT_TRUE(eventually([&] { return emitted_ == window + 1; }));
  }
  end_window(5);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(emitted_, 5);
}

// Each announcement hands on the documents that the renders since the last
// one wrote for: the first change's at once, the others of its window
// together at the window's end, each once; a list that failed adds nothing.
TEST_F(RenderNotifierTest, EachAnnouncementNamesTheDocumentsItsRendersWroteFor) {
  const auto h = [](std::uint8_t n) { return *document::Hash::from_bytes(std::vector<std::uint8_t>(32, n)); };
  ASSERT_TRUE(notifier_.render({document::Upsert{document::Document{}, h(1), "note"}}));
  EXPECT_EQ(told(), (std::vector<std::vector<document::Hash>>{{h(1)}}));
  ASSERT_TRUE(notifier_.render({document::Delete{"note", h(3)}, document::Delete{"note", h(1)}}));
  inner_->fail_first = 1;
  (void)notifier_.render_batch({{document::Delete{"note", h(4)}}, {document::Delete{"note", h(2)}}});
  end_window(1);
  ASSERT_TRUE(eventually([&] { return told().size() == 2; }));
  EXPECT_EQ(told()[1], (std::vector<document::Hash>{h(1), h(2), h(3)}));
  EXPECT_EQ(emitted_, 2);
}

TEST_F(RenderNotifierTest, FailedOrEmptyRendersAnnounceNothing) {
  EXPECT_TRUE(notifier_.render({}));
  inner_->fail = true;
  auto failed = change();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk full");
  EXPECT_EQ(emitted_, 0);
  EXPECT_EQ(clock_->slept(), 0ms);  // no window was opened

  // A failure inside an open window does not make it pending.
  inner_->fail = false;
  ASSERT_TRUE(change());
  inner_->fail = true;
  ASSERT_FALSE(change());
  end_window(1);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(emitted_, 1);
}

// A batch reaches the inner renderer as one call with its results; it
// announces once when any of its lists rendered, and not at all otherwise.
TEST_F(RenderNotifierTest, BatchesReachTheInnerRendererAndAnnounceOnce) {
  const std::vector<std::vector<document::RenderOp>> lists = {one_op_, {}, one_op_};
  inner_->fail = true;
  auto failed = notifier_.render_batch(lists);
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_FALSE(failed[0]);
  EXPECT_EQ(failed[0].error(), "disk full");
  EXPECT_EQ(emitted_, 0);

  // Only the empty list "rendered": still nothing to announce.
  inner_->fail = false;
  inner_->fail_first = 1;
  const std::vector<std::vector<document::RenderOp>> first_and_empty = {one_op_, {}};
  (void)notifier_.render_batch(first_and_empty);
  EXPECT_EQ(emitted_, 0);

  auto partly = notifier_.render_batch(lists);
  ASSERT_EQ(partly.size(), 3u);
  EXPECT_FALSE(partly[0]);
  EXPECT_TRUE(partly[2]);
  EXPECT_EQ(emitted_, 1);
  EXPECT_EQ(inner_->batches, 3);
  EXPECT_EQ(inner_->calls, 0);
}

}  // namespace
}  // namespace velk::app_base
