/*
 * Runs a DHT node over one UDP socket inside the core's poll loop. init opens the socket and
 * builds the node, bootstrap contacts a first peer, serve feeds datagrams to the node, and
 * periodic drives its timers and moves the state between bootstrapping and ready. Once ready, the
 * core's presence records are published at intervals, and lookup_presence starts searches whose
 * results come back through on_event. The fields have no lock, so these calls belong on one
 * thread; only the name resolver runs elsewhere and hands over its answer in a locked resolution
 * object.
 */
#include "velk/core/dht/core_dht.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <mbedtls/md.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "velk/core/clock.h"
#include "velk/core/core.h"
#include "core_presence.h"
#include "velk/core/dht/dht_format.h"
#include "velk/core/dht/dht_node.h"
#include "velk/core/dht/presence.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity_service.h"
#include "velk/core/platform.h"

namespace {

constexpr int64_t kSelfSearchInterval = 15;
constexpr int64_t kBootstrapRetry = 30;
constexpr int kReadyGoodNodes = 3;  // ready above this many good nodes
constexpr size_t kMaxDatagram = 2047;
constexpr int kDatagramsPerTurn = 64;  // the loop's other services get their turn
constexpr int64_t kPublishInterval = 900;
constexpr int64_t kLookupInterval = 120;
constexpr size_t kLimiterSlots = 16;

int64_t ignore_events(void*, int, const uint8_t*, const uint8_t*, size_t) { return -1; }

// The label of the keyed hash that makes the node id from the host key.
constexpr char kNodeIdLabel[] = "velk dht node id";

std::string address_text(const velk_dht_address& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, a.ip.data(), text, sizeof text);
  return text;
}

// Name resolution runs on its own thread: a slow resolver must not stall the
// core. The thread leaves its answer here and the core picks it up.
struct resolution {
  // Guards the three fields below. done with an empty address means the lookup failed, and error
  // says why.
  std::mutex lock;
  bool done = false;
  std::optional<velk_dht_address> address;
  std::string error;
};

// Blocks until the resolver answers. Takes the first result only; asking for AF_INET is what makes
// the cast to sockaddr_in valid.
std::optional<velk_dht_address> system_resolve(const std::string& host, uint16_t port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    *error = rc != 0 ? gai_strerror(rc) : "no address";
    return std::nullopt;
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  velk_dht_address a;
  std::memcpy(a.ip.data(), &sa->sin_addr, 4);
  a.port = ntohs(sa->sin_port);
  freeaddrinfo(found);
  return a;
}

class core_dht final : public velk_dht {
 public:
  core_dht(velk_core* core, velk_core_dht_settings settings) : core_(core), settings_(settings) {}
  ~core_dht() override {
    if (fd_ >= 0) close(fd_);
  }

  // A failed socket or bind puts the state back to uninit and leaves fd_ and node_ unset, so init
  // may be tried again. After success a second call is refused while node_ exists.
  int init(uint16_t port) override {
    if (node_) {
      velk_log("DHT already initialized");
      return -1;
    }
    state_ = velk_dht_state::starting;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      velk_log("Failed to create DHT UDP socket: %s", strerror(errno));
      state_ = velk_dht_state::uninit;
      return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof sa;
    // With port 0 the kernel picks one, and getsockname reads it back for port_.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) < 0) {
      velk_log("Failed to bind DHT socket: %s", strerror(errno));
      close(fd);
      state_ = velk_dht_state::uninit;
      return -1;
    }
    fd_ = fd;
    port_ = ntohs(sa.sin_port);
    velk_log("DHT socket bound to UDP port %hu", port_);
    velk_dht_env env;
    env.now = [] { return velk_clock_wall_seconds(); };
    env.random = [](uint8_t* buffer, size_t n) { velk_platform_fill_random(nullptr, buffer, n); };
    env.send = [this](std::span<const uint8_t> bytes, const velk_dht_address& to, bool confirm) {
      return send_to(bytes, to, confirm);
    };
    env.accept_loopback = settings_.accept_loopback;
    node_ = std::make_unique<velk_dht_node>(std::move(env), own_node_id());
    state_ = velk_dht_state::bootstrapping;
    // Zero lies further back than the publish interval, so the first periodic that finds the state
    // ready publishes at once.
    last_publish_ = 0;
    return 0;
  }

  // Returns 0 once a ping is sent or a resolution is running, which does not mean that the peer
  // answered.
  int bootstrap(const char* host, uint16_t port) override {
    if (!node_) {
      velk_log("DHT not initialized");
      return -1;
    }
    // A retry from periodic passes bootstrap_host_.c_str() itself. Assigning then could free the
    // text host points to, which is still read below; equal text skips the assignment.
    if (bootstrap_host_ != host) bootstrap_host_ = std::string(host).substr(0, 63);
    bootstrap_port_ = port;
    last_bootstrap_ = velk_clock_wall_seconds();
    velk_dht_address a;
    in_addr numeric{};
    if (inet_pton(AF_INET, host, &numeric) == 1) {
      std::memcpy(a.ip.data(), &numeric, 4);
      a.port = port;
      return ping_bootstrap(a);
    }
    if (pending_) return 0;  // a resolution is already under way
    pending_ = std::make_shared<resolution>();
    auto resolver = settings_.resolve ? settings_.resolve : system_resolve;
    // The thread owns copies of what it uses and shares only the resolution, not this, so the
    // object may be destroyed while a slow lookup runs. The lock is taken after the resolver
    // returns, so the core does not wait for the lookup.
    std::thread([out = pending_, resolver, name = std::string(host), port] {
      std::string error;
      std::optional<velk_dht_address> found = resolver(name, port, &error);
      std::lock_guard<std::mutex> guard(out->lock);
      out->done = true;
      out->address = found;
      out->error = error;
    }).detach();
    return 0;
  }

  bool running() const override { return node_ != nullptr; }

  void collect(velk_poll_set& set) override {
    if (fd_ >= 0) set.add(fd_, POLLIN);
  }

  void serve(const velk_poll_set& set) override {
    if (fd_ < 0 || !set.readable(fd_)) return;
    for (int i = 0; i < kDatagramsPerTurn; ++i) {
      uint8_t buffer[kMaxDatagram + 1];
      sockaddr_in sa{};
      socklen_t length = sizeof sa;
      ssize_t n = recvfrom(fd_, buffer, kMaxDatagram, 0, reinterpret_cast<sockaddr*>(&sa), &length);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // ICMP errors surface here (ECONNREFUSED); the socket stays usable.
          velk_log("DHT: recvfrom failed: %s", strerror(errno));
          continue;
        }
        return;
      }
      // A DHT message is a bencoded dictionary and so starts with 'd'. The n == 0 test comes first
      // because buffer holds nothing then.
      if (n == 0 || buffer[0] != 'd' || sa.sin_family != AF_INET) continue;
      // recvfrom was given one byte less than the buffer, so index n exists even for a full 2047
      // bytes. The zero is not part of the span passed on.
      buffer[n] = 0;
      velk_dht_address from;
      std::memcpy(from.ip.data(), &sa.sin_addr, 4);
      from.port = ntohs(sa.sin_port);
      int64_t next = 0;
      node_->periodic({buffer, static_cast<size_t>(n)}, &from, &next, on_event, this);
    }
  }

  std::string describe(int fd) const override { return fd >= 0 && fd == fd_ ? "dht" : ""; }

  // Without its socket the node can neither hear nor send: it ends.
  bool descriptor_closed(int fd) override {
    if (fd < 0 || fd != fd_) return false;
    velk_log("DHT socket fd %d was closed behind its back — the DHT stops", fd);
    // The number may soon belong to another file. Forgetting it keeps the destructor from closing
    // that one.
    fd_ = -1;
    node_.reset();
    state_ = velk_dht_state::error;
    return true;
  }

  void periodic() override {
    if (!node_) return;
    finish_resolution();
    int64_t next = 0;
    node_->periodic({}, nullptr, &next, on_event, this);
    int incoming = 0;
    node_->nodes(&counts_.good, &counts_.dubious, &counts_.cached, &incoming);
    int64_t now = velk_clock_wall_seconds();
    if (state_ == velk_dht_state::bootstrapping) {
      // Ready needs four good nodes but is lost only at zero, so a count moving between 1 and 3
      // does not flip the state back and forth.
      if (counts_.good > kReadyGoodNodes) {
        state_ = velk_dht_state::ready;
        velk_core_maintain_connections(core_);
      } else if (counts_.good + counts_.dubious > 0) {
        // Some nodes are known but too few: searching for the own id makes the node meet its
        // neighbours.
        if (now - last_self_search_ >= kSelfSearchInterval) {
          last_self_search_ = now;
          node_->start_search(node_->id(), 0, AF_INET, ignore_events, nullptr);
        }
      } else if (bootstrap_port_ != 0 && now - last_bootstrap_ >= kBootstrapRetry) {
        // No node at all: start over with the remembered host. bootstrap sets last_bootstrap_,
        // which spaces the attempts at least 30 seconds apart.
        bootstrap(bootstrap_host_.c_str(), bootstrap_port_);
      }
    }
    // Still bootstrapping, or some other state: nothing more this second.
    if (state_ != velk_dht_state::ready) return;
    if (counts_.good == 0) {
      state_ = velk_dht_state::bootstrapping;
      return;
    }
    if (now - last_publish_ < kPublishInterval) return;
    velk_core_publish_all(core_, *node_);
    last_publish_ = now;
  }

  // Publishes now without moving last_publish_, so the regular round keeps its time. Returns -1
  // unless ready.
  int announce() override {
    if (!node_ || state_ != velk_dht_state::ready) return -1;
    return velk_core_publish_all(core_, *node_);
  }

  // Makes the next periodic in the ready state publish without waiting out the interval.
  void presence_dirty() override { last_publish_ = 0; }

  // The limiter remembers 16 uids. A uid looked up within the interval is
  // refused; a new uid takes the oldest slot, but only once that slot's own
  // interval has passed, so no stream of distinct uids can push a recent one
  // out and have it looked up again early.
  int lookup_presence(const velk_id32& uid, bool limited) override {
    // The result is 0 when a search started, 1 when the limiter refused and -1 otherwise.
    if (!node_ || state_ != velk_dht_state::ready) return -1;
    int64_t now = velk_clock_wall_seconds();
    // Calls with limited false neither consult nor fill the table. With a slot taken at second
    // 1000, the uid is refused up to 1119 and accepted from 1120. The slot is taken before the
    // checks below, so a lookup that then fails uses up the interval too.
    if (limited) {
      limiter_slot* slot = nullptr;
      for (limiter_slot& s : limiter_) {
        if (s.used && s.uid == uid) slot = &s;
      }
      if (slot == nullptr) {
        slot = &limiter_[0];
        for (limiter_slot& s : limiter_) {
          if (!s.used || s.time < slot->time) slot = &s;
          if (!s.used) break;
        }
        if (slot->used && now - slot->time < kLookupInterval) return 1;
      } else if (now - slot->time < kLookupInterval) {
        return 1;
      }
      *slot = {uid, now, true};
    }
    // A record can only be judged by the contact's signers, so an unknown uid is not searched for.
    if (velk_identity_find(velk_core_identities(core_), uid.data()) == nullptr) {
      velk_log("DHT presence: Contact not found or has no signers");
      return -1;
    }
    velk_dht_id key = velk_presence_key(uid);
    // Entered before the search starts, because on_event drops events whose target is not in
    // lookups_.
    lookups_[key] = uid;
    if (node_->get_mutable(key, AF_INET, on_event, this) < 0) {
      lookups_.erase(key);
      velk_log("Failed to start DHT presence lookup");
      return -1;
    }
    return 0;
  }

  velk_dht_state state() const override { return state_; }
  velk_dht_counts counts() const override { return counts_; }
  uint16_t local_port() const override { return port_; }

  int search(const velk_id32& id) override {
    if (!node_ || state_ != velk_dht_state::ready) return -1;
    if (node_->start_search(id, 0, AF_INET, ignore_events, nullptr) < 0) {
      velk_log("Failed to start DHT search");
      return -1;
    }
    return 0;
  }

  std::vector<velk_dht_stored_item> mutable_items() const override {
    std::vector<velk_dht_stored_item> out;
    if (!node_) return out;
    for (const velk_dht_mutable_item& item : node_->mutable_items()) {
      out.push_back({item.target, item.seq, item.blob.size(), item.stored});
    }
    return out;
  }

 private:
  // A keyed hash of the host key: the host keeps its place in the DHT
  // across restarts, and the id tells the nodes it talks to nothing of the
  // identities it holds. Random for a core without a host key.
  velk_dht_id own_node_id() const {
    velk_dht_id id{};
    if (core_->host_key_present) {
      // The label goes in without its terminating zero, and HMAC-SHA-256 writes 32 bytes into id.
      // Changing the label would change the id of each host that has a key.
      mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), core_->host_seed, sizeof core_->host_seed,
                      reinterpret_cast<const uint8_t*>(kNodeIdLabel), sizeof kNodeIdLabel - 1, id.data());
    } else {
      velk_platform_fill_random(nullptr, id.data(), id.size());
    }
    return id;
  }

  // Events of the node's searches. Every distinct record found for a lookup
  // under way is checked against the contact's signers: one that holds, and
  // is not older than the last one taken, proves itself, ranked by its
  // signed time (and is applied when newer); anything else does not. A
  // finished search ends the lookup.
  static int64_t on_event(void* context, int event, const uint8_t* target, const uint8_t* data, size_t length) {
    auto* self = static_cast<core_dht*>(context);
    if (target == nullptr) return -1;
    velk_dht_id key;
    std::memcpy(key.data(), target, key.size());
    auto pending = self->lookups_.find(key);
    if (pending == self->lookups_.end()) return -1;
    const velk_id32 uid = pending->second;
    if (event == velk_dht_format::kEventSearchDone || event == velk_dht_format::kEventSearchDone6) {
      self->lookups_.erase(pending);
      return -1;
    }
    if (event != velk_dht_format::kEventMutableFound && event != velk_dht_format::kEventMutableFound6) return -1;
    std::optional<velk_presence> record = velk_core_check_presence(self->core_, uid.data(), {data, length});
    if (!record) return -1;
    auto held = self->held_ts_.find(uid);
    // With 500 held, a record of 400 is refused, another of 500 returns 500 without being applied
    // again, and one of 600 is stored and applied.
    if (held != self->held_ts_.end() && record->ts < held->second) return -1;  // no replay of an older address
    if (held == self->held_ts_.end() || record->ts > held->second) {
      self->held_ts_[uid] = record->ts;
      velk_log("DHT presence: record of a contact found, %zu host(s), ts %u", record->hosts.size(), record->ts);
      // An empty host list still moves held_ts_ forward, so older records are refused from then
      // on, but nothing is applied.
      if (!record->hosts.empty()) velk_core_apply_presence(self->core_, uid.data(), *record);
    }
    return record->ts;
  }

  int ping_bootstrap(const velk_dht_address& a) {
    int rc = node_->ping_node(a);
    if (rc < 0) velk_log("DHT: ping bootstrap failed with rc=%d", rc);
    return rc < 0 ? -1 : 0;
  }

  void finish_resolution() {
    if (!pending_) return;
    // This second reference keeps the mutex alive: pending_.reset() may drop the last other one
    // while guard still holds the lock.
    std::shared_ptr<resolution> r = pending_;
    std::lock_guard<std::mutex> guard(r->lock);
    if (!r->done) return;
    pending_.reset();
    if (!r->address) {
      velk_log("Failed to resolve bootstrap host %s: %s", bootstrap_host_.c_str(), r->error.c_str());
      return;
    }
    ping_bootstrap(*r->address);
  }

  int send_to(std::span<const uint8_t> bytes, const velk_dht_address& to, bool confirm) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port);
    std::memcpy(&sa.sin_addr, to.ip.data(), 4);
    // MSG_CONFIRM tells the kernel that the peer is known to be reachable, which can spare it an
    // ARP probe.
    if (sendto(fd_, bytes.data(), bytes.size(), confirm ? MSG_CONFIRM : 0,
               reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      velk_log("DHT: sendto to %s:%d failed: %s", address_text(to).c_str(), to.port, strerror(errno));
      return -1;
    }
    return 0;
  }

  velk_core* core_;
  velk_core_dht_settings settings_;
  std::unique_ptr<velk_dht_node> node_;
  int fd_ = -1;
  uint16_t port_ = 0;
  velk_dht_state state_ = velk_dht_state::uninit;
  velk_dht_counts counts_;
  int64_t last_self_search_ = 0;
  std::string bootstrap_host_;
  uint16_t bootstrap_port_ = 0;
  int64_t last_bootstrap_ = 0;
  std::shared_ptr<resolution> pending_;
  int64_t last_publish_ = 0;
  struct limiter_slot {
    velk_id32 uid{};
    int64_t time = 0;
    bool used = false;
  };
  std::array<limiter_slot, kLimiterSlots> limiter_{};
  // An entry normally lives until its search reports the end. Events carry only the key, so this
  // map leads back to the contact.
  std::map<velk_dht_id, velk_id32> lookups_;  // presence key -> contact
  // Kept after a lookup ends, so that a later one cannot be answered with an older record.
  std::map<velk_id32, uint32_t> held_ts_;     // newest record taken per contact
};

}  // namespace

// The object does nothing until init is called. It keeps core as a plain pointer, so the core must
// outlive it.
std::unique_ptr<velk_dht> velk_make_core_dht(velk_core* core, velk_core_dht_settings settings) {
  return std::make_unique<core_dht>(core, settings);
}
