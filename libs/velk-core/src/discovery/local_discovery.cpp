// Local discovery's sockets and announcements: the receiving socket on port
// 9090, a fresh broadcasting socket per datagram, the host's IPv4 address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/discovery/nearby.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/platform.h"
#include "velk/core/timers.h"

using namespace velk_nearby;

namespace {

// The clean-up and the settling of dials run on each tick, even with broadcasting off; only the
// announcing depends on core->broadcast.
void announce_timer(velk_core* core, void* context) {
  auto* discovery = static_cast<velk_lan_discovery*>(context);
  discovery->drop_stale_request_entries();
  discovery->settle_all_dials();
  if (core->broadcast) discovery->announce_all();
}

// The interface of the default route, from /proc/net/route; empty when none.
std::string default_route_interface(bool* forbidden) {
  std::ifstream routes("/proc/net/route");
  if (!routes) {
    // Tells a refused read apart from a missing file, so that host_address can stop trying.
    if (errno == EACCES || errno == EPERM) *forbidden = true;
    return {};
  }
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, destination;
    // The kernel prints destinations in hex, so eight zeros mean the default route. The first such
    // line wins.
    if (fields >> name >> destination && destination == "00000000") return name.substr(0, 31);
  }
  return {};
}

}  // namespace

velk_lan_discovery::velk_lan_discovery(velk_core* core, velk_tcp_pool* pool, bool listen)
    : core_(core), pool_(pool), listen_(listen) {}

velk_lan_discovery::~velk_lan_discovery() {
  if (fd_ >= 0) ::close(fd_);
}

// The timer keeps a bare pointer to this object, which therefore has to outlive it.
void velk_lan_discovery::start_timer() { velk_timer_add(core_, announce_timer, this, kAnnounceInterval); }

// Opens the receiving socket, and only when listening was asked for. Announcing does not depend on
// it, since broadcast opens a socket of its own.
void velk_lan_discovery::setup() {
  if (!listen_) return;
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) {
    perror("udp socket");
    exit(0);
  }
  int on = 1;
  // Must come before bind() to have an effect; on Linux it lets several processes that all set it
  // share the UDP port.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int flags = fcntl(fd_, F_GETFL, 0);
  // A socket reported readable may still have nothing to give, for example after a bad checksum;
  // without this flag recvfrom would then block the whole loop.
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    perror("When setting socket to non-blocking mode");
    exit(1);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(kPort);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    perror("local discovery bind()");
    exit(0);
  }
}

void velk_lan_discovery::collect(velk_poll_set& set) {
  if (fd_ >= 0) set.add(fd_, POLLIN);
}

void velk_lan_discovery::serve(const velk_poll_set& set) {
  // One datagram is read per round. Others stay queued, and the next poll reports the socket
  // readable again.
  if (fd_ >= 0 && set.readable(fd_)) read_datagram();
}

std::string velk_lan_discovery::describe(int fd) const {
  return fd >= 0 && fd == fd_ ? "local discovery" : std::string();
}

// Called with a descriptor found closed; returns true if it was this one. fd_ is forgotten and not
// closed, because the number may already belong to something else. From then on collect and serve
// skip the socket.
bool velk_lan_discovery::descriptor_closed(int fd) {
  if (fd < 0 || fd != fd_) return false;
  velk_log("local discovery fd %d was closed behind its back — no longer listening", fd);
  fd_ = -1;
  return true;
}

// A failed read is logged and the loop goes on: one bad datagram or a
// transient socket error must not end the core.
void velk_lan_discovery::read_datagram() {
  uint8_t buffer[kMaxRead];
  sockaddr_in from{};
  socklen_t size = sizeof from;
  // A datagram longer than the buffer is cut to kMaxRead bytes by the system.
  ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) velk_log("recvfrom(): %s", strerror(errno));
    return;
  }
  // The address is passed in network byte order, the port in host order. Empty datagrams are
  // ignored.
  if (n > 0) receive(from.sin_addr.s_addr, ntohs(from.sin_port), buffer, static_cast<size_t>(n));
}

// Writes the first IPv4 address on the interface of the default route. If no such route is known,
// the first address off loopback is taken. Returns false and leaves out alone when there is none.
bool velk_lan_discovery::host_address(std::string* out) {
  // Once reading the route table was refused, route_forbidden_ stays set and the file is not
  // opened again.
  std::string route = route_forbidden_ ? std::string() : default_route_interface(&route_forbidden_);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    perror("getifaddrs");
    return false;
  }
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // getifaddrs also lists interfaces without an address, whose ifa_addr is null.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    std::string name = i->ifa_name;
    if (name == "lo" || name.rfind("lo0", 0) == 0) continue;
    if (!route.empty() && name != route) continue;
    char host[NI_MAXHOST];
    int rc = getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
      velk_log("getnameinfo() failed: %s", gai_strerror(rc));
      continue;
    }
    *out = host;
    found = true;
  }
  freeifaddrs(list);
  return found;
}

// Sends one announcement for a local identity; without both a signer and an identity record for
// uid it does nothing.
void velk_lan_discovery::announce(const uint8_t* uid) {
  velk_identity_db* ids = velk_core_identities(core_);
  const velk_signer* signer = velk_identity_local_signer(ids, uid);
  const velk_identity* id = velk_identity_find(ids, uid);
  if (signer == nullptr || id == nullptr) return;
  velk_nearby_announcement a;
  // velk_nearby_parse refuses a message whose name exceeds kNameMax, so a long name is cut here.
  a.name = std::string(id->name).substr(0, kNameMax);
  std::memcpy(a.uid.data(), uid, velk_nearby::kIdSize);
  velk_signer_id(signer->public_key, a.signer_id.data());
  velk_core_host_id(core_, a.host_id.data());
  std::memcpy(a.pubkey.data(), signer->public_key, velk_nearby::kIdSize);
  a.claim = core_->claim != 0;
  std::string ip;
  // Every identity is announced every 5 s: a host without an address (a
  // network namespace with only loopback, a machine off every network)
  // says so once, then counts, until an address comes.
  if (!host_address(&ip)) {
    no_address_log_.write(kNoAddressSubject,
                          "Could not get Host IP addr (no IPv4 address besides loopback): nothing is announced "
                          "to nearby devices");
    return;
  }
  // An address was found, so the run of repeated complaints above is closed.
  no_address_log_.settle(kNoAddressSubject);
  a.transport = "velk://" + ip + ":" + std::to_string(velk_core_port(core_));
  uint8_t datagram[kMaxDatagram];
  size_t n = velk_nearby_encode(a, datagram, sizeof datagram);
  // A length of 0 means the announcement could not be encoded, and nothing is sent.
  if (n > 0) broadcast(datagram, n);
}

void velk_lan_discovery::announce_all() {
  velk_identity_db* ids = velk_core_identities(core_);
  // Above the limit no identity is announced at all, rather than the first few.
  if (velk_identity_count_local(ids) > kMaxAnnouncedIdentities) return;
  // The uids are copied first, so announce never runs while ids->records is being walked.
  std::vector<velk_id32> locals;
  for (const velk_identity& id : ids->records) {
    if (id.has_private_key) locals.push_back(velk_id32_from(id.uid));
  }
  for (const velk_id32& uid : locals) announce(uid.data());
}

// A failed send is logged and the core goes on; a network that is down or
// unreachable is not worth a line every five seconds.
void velk_lan_discovery::broadcast(const uint8_t* bytes, size_t length) {
  // announce does not look at this flag itself, so it is tested here as well as in announce_timer.
  if (!core_->broadcast) return;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    velk_log("Could not create socket for broadcasting: %s", strerror(errno));
    return;
  }
  int on = 1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  to.sin_port = htons(kPort);
  // Without SO_BROADCAST the system refuses to send to the broadcast address. The steps form one
  // chain so that the close() below is reached whichever of them fails.
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    velk_log("set sock opt: %s", strerror(errno));
  } else if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    velk_log("Send local discovery: bind(): %s", strerror(errno));
  } else if (sendto(fd, bytes, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    if (errno == EPERM) {
      printf("nearby: Network returned EPERM\n");
    } else if (errno != ENETDOWN && errno != ENETUNREACH) {
      velk_log("sendto(): %s", strerror(errno));
    }
  }
  ::close(fd);
}

// The pool must already be in core->services. The cast gives null if it is of another type. The
// receiving socket is not opened here; that is left to setup().
void velk_nearby_init(velk_core* core, bool listen) {
  auto* pool = dynamic_cast<velk_tcp_pool*>(core->services.pool.get());
  auto discovery = std::make_unique<velk_lan_discovery>(core, pool, listen);
  // The pointer given to the timer stays good after the move below, which hands over ownership but
  // does not move the object.
  discovery->start_timer();
  core->services.discovery = std::move(discovery);
}
