#include "velk/sdk/sync_runner/change_forwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>

#include "../test_support.h"

namespace velk::sdk {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A subscriber whose frames take long to make: each send waits until the
// test lets it go.
class SlowSink final : public FrameSink {
 public:
  Result<void, SdkError> send(const cbor::Value&) override {
    std::unique_lock lock(mutex_);
    ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    return {};
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_sent(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return sent_ >= n; });
  }
  int sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int sent_ = 0;
};

// The user's change returns at once while a peer's notice is stuck, and
// the notices asked for meanwhile go out as one.
TEST(ChangeForwarder, NoticesLeaveOffTheCallersThreadAndCoalesce) {
  auto server = RpcServer::create();
  server->register_method("signals", [](RpcRequest, Reply) {});
  auto sink = std::make_shared<SlowSink>();
  server->handle_frame(M({{"op", T("signals")}, {"id", I(1)}}), sink, nullptr, server->open_session());

  {
    ChangeForwarder forwarder(server);
    forwarder.notify();
    ASSERT_TRUE(sink->wait_sent(1));  // the first notice is stuck in the peer's sink
    // The notice stays stuck until the sink opens below: a notify that
    // waited for it would never return.
    const auto start = std::chrono::steady_clock::now();
    auto changes = std::async(std::launch::async, [&] {
      for (int i = 0; i < 5; ++i) forwarder.notify();
    });
    const bool returned = changes.wait_for(30s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(returned) << "a change waited for the stuck notice";
    std::fprintf(stderr, "five changes while a subscriber's notice is stuck: %lld us in all\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    sink->open();
    changes.wait();
  }  // sends what was asked for, then ends
  EXPECT_EQ(sink->sent(), 2);
}

}  // namespace
}  // namespace velk::sdk
