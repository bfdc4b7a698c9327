// The backend's replies and its embedded core's log lines share one output:
// a call answered while the core writes a line is still answered, whole.
#include "two_backends_fixture.h"

namespace velk::dashboard::testing {
namespace {

class RepliesBesideCoreLines : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/velk-core-lines-XXXXXX";
    root_ = ::mkdtemp(tmpl.data());
    device_ = std::make_unique<Device>(root_ / "a");
    ASSERT_NO_FATAL_FAILURE(device_->start());
  }
  void TearDown() override {
    device_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
  std::unique_ptr<Device> device_;
};

// Calls in flight together, each of which has the core log a line (an
// export without its uid) just as the call before it is answered: every
// one gets its answer.
TEST_F(RepliesBesideCoreLines, EveryCallIsAnsweredWhileTheCoreLogs) {
  constexpr int kCalls = 400;
  std::vector<std::uint64_t> sent;
  for (int i = 0; i < kCalls; ++i) {
    sent.push_back(device_->backend.send("velk", Value::array({Value::text("identity.export"), Value::array()})));
  }
  int lost = 0;
  for (std::uint64_t id : sent) {
    Answer answered = device_->backend.reply(id);
    if (answered.msg == "no reply") ++lost;
  }
  EXPECT_EQ(lost, 0) << "of " << kCalls << " calls\n" << device_->backend.log().substr(0, 20000);
}

}  // namespace
}  // namespace velk::dashboard::testing
