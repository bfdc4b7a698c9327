// Local discovery's socket closed behind its back: the service stops
// listening and the loop stops waiting on the number. Its socket takes the
// fixed discovery port, so the test runs inside a network namespace of its
// own (a loopback only), never on the machine's interfaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_support.h"
#include "velk/core/discovery/nearby.h"
#include "velk/core/loop.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/poll_set.h"

namespace lost_descriptor_netns {

// A namespace made for this test, which the calling thread enters for its
// lifetime; ready() is false (with the reason) where it cannot be made.
class own_namespace {
 public:
  own_namespace() : name_("velk-lost-" + std::to_string(getpid() % 100000)) {
    if (std::system(("ip netns add " + name_ + " >/dev/null 2>&1").c_str()) != 0) {
      why_ = "cannot create a network namespace (`ip netns add` failed; needs root)";
      return;
    }
    made_ = true;
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    inside_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    if (!inside_) why_ = "cannot enter the network namespace";
  }
  ~own_namespace() {
    if (inside_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
    if (made_) std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str());
  }
  own_namespace(const own_namespace&) = delete;
  own_namespace& operator=(const own_namespace&) = delete;

  bool ready() const { return inside_; }
  const std::string& why() const { return why_; }

 private:
  std::string name_;
  std::string why_;
  bool made_ = false;
  bool inside_ = false;
  int home_ = -1;
};

TEST(LostDescriptorNetns, LocalDiscoveryStopsListening) {
  own_namespace ns;
  if (!ns.ready()) GTEST_SKIP() << ns.why();
  velk_test::log_capture log;
  auto core = velk_test::make_core();
  velk_core_connection_pool_init(core.get());
  velk_nearby_init(core.get(), true);
  velk_local_discovery& discovery = *core->services.discovery;
  discovery.setup();
  velk_poll_set set;
  discovery.collect(set);
  ASSERT_EQ(set.entries().size(), 1u);
  const int fd = set.entries()[0].fd;

  ::close(fd);
  velk_loop loop(core.get());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.turn());
  const std::string closed = "select pre-sweep: fd " + std::to_string(fd) + " is closed but still in mask";
  EXPECT_EQ(log.str().find(closed), log.str().rfind(closed)) << "reported once: " << log.str();
  EXPECT_TRUE(log.contains("local discovery fd " + std::to_string(fd) +
                           " was closed behind its back — no longer listening"))
      << log.str();
  velk_poll_set after;
  discovery.collect(after);
  EXPECT_TRUE(after.entries().empty()) << "never waited on again";
}

}  // namespace lost_descriptor_netns
