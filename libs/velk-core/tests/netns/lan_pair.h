// Two network namespaces joined by a veth pair: a private LAN that only this
// test's processes see, so broadcasts and the fixed discovery port never
// touch the machine's real interfaces. Made with `ip netns`; ready() is
// false (with the reason) where namespaces cannot be made.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velk_test {

class lan_pair {
 public:
  lan_pair() {
    std::string tag = std::to_string(getpid() % 100000);
    ns_[0] = "velk-lan-a-" + tag;
    ns_[1] = "velk-lan-b-" + tag;
    std::string va = "vka" + tag, vb = "vkb" + tag;
    // A /24 per test process, derived from the pid, inside the namespaces.
    std::string net = "10.231." + std::to_string(getpid() % 250) + ".";
    address_[0] = net + "1";
    address_[1] = net + "2";
    const std::string steps[] = {
        "ip netns add " + ns_[0],
        "ip netns add " + ns_[1],
        "ip link add " + va + " type veth peer name " + vb,
        "ip link set " + va + " netns " + ns_[0],
        "ip link set " + vb + " netns " + ns_[1],
        in(0, "ip addr add " + address_[0] + "/24 dev " + va),
        in(1, "ip addr add " + address_[1] + "/24 dev " + vb),
        in(0, "ip link set lo up"),
        in(1, "ip link set lo up"),
        in(0, "ip link set " + va + " up"),
        in(1, "ip link set " + vb + " up"),
        // The announcer takes the default route's interface; broadcasts
        // need a route too. Both stay inside the namespace.
        in(0, "ip route add default dev " + va),
        in(1, "ip route add default dev " + vb),
    };
    for (const std::string& step : steps) {
      if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) {
        why_ = "cannot create network namespaces (`" + step + "` failed; needs root and ip netns)";
        return;
      }
    }
    ready_ = true;
  }
  ~lan_pair() {
    for (const std::string& ns : ns_) std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
  }
  lan_pair(const lan_pair&) = delete;
  lan_pair& operator=(const lan_pair&) = delete;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& ns(int i) const { return ns_[i]; }
  const std::string& address(int i) const { return address_[i]; }
  std::string in(int i, const std::string& command) const { return "ip netns exec " + ns_[i] + " " + command; }

 private:
  std::string ns_[2];
  std::string address_[2];
  bool ready_ = false;
  std::string why_;
};

}  // namespace velk_test
