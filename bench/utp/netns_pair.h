// Two network namespaces of this benchmark's own, joined by a veth pair:
// side 0 has 10.78.0.1, side 1 has 10.78.0.2, and only this process's
// threads enter them, so no datagram leaves the machine. The datagrams side 0
// sends are dropped at random at the given rate: by netem where the kernel
// has it, else by an nftables rule in side 0's output path. Everything is
// removed again when the pair goes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace velk_bench {

class NetnsPair {
 public:
  static constexpr uint32_t kAddress[2] = {0x0A4E0001, 0x0A4E0002};  // 10.78.0.1, 10.78.0.2

  NetnsPair() : prefix_("velk-bench-utp-" + std::to_string(getpid()) + "-") {}
  ~NetnsPair() {
    for (int i = 0; i < 2; ++i)
      if (made_[i]) run("ip netns del " + name(i));
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Makes both namespaces and the link, with `loss_percent` of side 0's
  // datagrams dropped; false with the reason in why() where it cannot.
  bool make(int loss_percent) {
    if (geteuid() != 0) return fail("not root");
    for (int i = 0; i < 2; ++i) {
      made_[i] = run("ip netns add " + name(i));
      if (!made_[i]) return fail("`ip netns add` failed");
    }
    if (!run("ip -n " + name(0) + " link add eth0 type veth peer name eth0 netns " + name(1))) return fail("no veth");
    for (int i = 0; i < 2; ++i) {
      std::string ip = "10.78.0." + std::to_string(i + 1);
      if (!run("ip -n " + name(i) + " addr add " + ip + "/24 dev eth0") || !run("ip -n " + name(i) + " link set eth0 up"))
        return fail("the link did not come up");
    }
    std::string percent = std::to_string(loss_percent);
    if (run("ip netns exec " + name(0) + " tc qdisc add dev eth0 root netem loss " + percent + "%")) {
      how_ = "netem";
      return true;
    }
    std::string nft = "ip netns exec " + name(0) + " nft ";
    if (run(nft + "add table inet loss") &&
        run(nft + "'add chain inet loss out { type filter hook output priority 0; }'") &&
        run(nft + "add rule inet loss out meta l4proto udp numgen random mod 100 lt " + percent + " drop")) {
      how_ = "nftables";
      return true;
    }
    return fail("neither netem nor nftables can drop datagrams");
  }

  // Moves the calling thread into side `i`; sockets it opens afterwards
  // live there.
  bool enter(int i) const {
    int fd = ::open(("/run/netns/" + name(i)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

  const std::string& why() const { return why_; }
  const std::string& how() const { return how_; }

 private:
  std::string name(int i) const { return prefix_ + std::to_string(i); }
  bool fail(const std::string& what) {
    why_ = "no namespace pair (" + what + "; needs root, ip netns and veth)";
    return false;
  }
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  std::string prefix_;
  bool made_[2] = {};
  std::string why_, how_;
};

}  // namespace velk_bench
