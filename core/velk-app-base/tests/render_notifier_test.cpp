#include "velk/app_base/render_notifier.h"

#include <atomic>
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
  void begin_batch() override { ++begun; }
  Result<std::monostate, std::string> end_batch() override {
    ++ended;
    if (fail) return err(std::string("disk full"));
    return std::monostate{};
  }
  std::atomic<int> calls{0};
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
  std::atomic<bool> fail{false};
};

// Waits (real time, bounded) until `ready` holds.
template <typename F>
bool eventually(F ready) {
  for (int i = 0; i < 2000; ++i) {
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
  // Ends whatever window is still open, so the runtime can join its task.
  void TearDown() override {
    for (int i = 0; i < 3; ++i) {
      clock_->advance(std::chrono::hours(1));
      std::this_thread::sleep_for(5ms);
    }
  }
  Result<std::monostate, std::string> change() { return notifier_.render(one_op_); }
  // Lets the trailing task finish the window it sleeps in.
  void end_window(int nth) {
    ASSERT_TRUE(eventually([&] { return clock_->slept() >= RenderNotifier::kWindow * nth; }));
    clock_->advance(RenderNotifier::kWindow);
  }

  std::shared_ptr<FakeRenderer> inner_ = std::make_shared<FakeRenderer>();
  std::shared_ptr<sdk::ManualClock> clock_ = std::make_shared<sdk::ManualClock>();
  SignalBus bus_;
  std::atomic<int> emitted_{0};
  sdk::Executor runtime_{1};
  RenderNotifier notifier_{inner_, bus_, runtime_, clock_};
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

TEST_F(RenderNotifierTest, BatchesReachTheInnerRendererWithTheirOutcome) {
  notifier_.begin_batch();
  EXPECT_TRUE(notifier_.end_batch());
  inner_->fail = true;
  notifier_.begin_batch();
  auto failed = notifier_.end_batch();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk full");
  EXPECT_EQ(inner_->begun, 2);
  EXPECT_EQ(inner_->ended, 2);
  EXPECT_EQ(emitted_, 0);
}

}  // namespace
}  // namespace velk::app_base
