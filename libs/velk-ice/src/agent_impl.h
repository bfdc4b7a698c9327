// The agent's state, shared by its gathering and polling half (agent.cpp)
// and its connectivity-check half (connectivity.cpp).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "resolver.h"
#include "velk/ice/agent.h"
#include "velk/ice/stun.h"

namespace velk::ice {

inline constexpr uint64_t kPacingMs = 50;          // one new check per tick (Ta)
inline constexpr uint64_t kCheckRtoMs = 250;       // first retransmission of a check
inline constexpr int kCheckAttempts = 6;           // then the pair fails (~8 s)
inline constexpr uint64_t kStunRtoMs = 500;        // gathering request to the STUN server
inline constexpr uint64_t kKeepaliveMs = 15'000;   // keeps NAT bindings of the selected pair
inline constexpr size_t kMaxHostCandidates = 8;
inline constexpr size_t kMaxPairs = 32;
inline constexpr size_t kMaxDatagram = 2048;
inline constexpr uint64_t kIdleTimeoutMs = 60'000;
inline constexpr int kMaxDatagramsPerPoll = 256;
inline constexpr int kSocketBufferBytes = 4 << 20;  // asked of the system for each agent socket
inline constexpr int kReceiveBatch = 32;            // datagrams taken per system call
inline constexpr int kSendBatch = 32;               // datagrams given per system call

// Room for one recvmmsg call, made once per agent: the poll path allocates
// nothing per datagram.
struct ReceiveBatch {
  uint8_t data[kReceiveBatch][kMaxDatagram];
  sockaddr_in from[kReceiveBatch];
  iovec iov[kReceiveBatch];
  mmsghdr msgs[kReceiveBatch];
};

// Points slot `m` of a batch at one datagram buffer and its address.
inline void point_message(mmsghdr& m, iovec& iov, uint8_t* data, size_t length, sockaddr_in& address) {
  iov = {data, length};
  m = {};
  m.msg_hdr.msg_name = &address;
  m.msg_hdr.msg_namelen = sizeof address;
  m.msg_hdr.msg_iov = &iov;
  m.msg_hdr.msg_iovlen = 1;
}

// Datagrams waiting for one sendmmsg call, made once per agent.
struct SendBatch {
  uint8_t data[kSendBatch][kMaxDatagram];
  sockaddr_in to[kSendBatch];
  iovec iov[kSendBatch];
  mmsghdr msgs[kSendBatch];
  int count = 0;
};

enum class PairState { waiting, in_progress, succeeded, failed };

struct Pair {
  Candidate remote;
  uint64_t priority = 0;
  PairState state = PairState::waiting;
  bool triggered = false;        // checked ahead of the ordinary order
  bool nominating = false;       // the check in flight carries USE-CANDIDATE
  bool nominated = false;
  bool peer_nominated = false;   // the controlling peer asked for this pair
  stun::TransactionId transaction;
  uint64_t next_send_ms = 0;
  uint64_t rto_ms = kCheckRtoMs;
  int attempts = 0;
  sockaddr_in mapped{};          // how the peer saw us on this pair
};

struct Event {
  enum Kind { state, candidate, gathering_done } kind;
  AgentState new_state = AgentState::none;
  std::string line;
};

struct Agent::Impl {
  Agent* self = nullptr;
  AgentConfig cfg;
  AgentCallbacks cb;
  void* user = nullptr;
  int fd = -1;
  uint16_t port = 0;
  AgentState state = AgentState::none;
  bool controlling = false;
  uint64_t tiebreaker = 0;
  std::string ufrag, pwd;
  std::vector<Candidate> local;
  std::deque<Event> events;
  std::unique_ptr<ReceiveBatch> rx = std::make_unique<ReceiveBatch>();
  std::unique_ptr<SendBatch> tx = std::make_unique<SendBatch>();

  // Gathering.
  enum class Gathering { idle, running, done } gathering = Gathering::idle;
  uint64_t gathering_deadline_ms = 0;
  std::shared_ptr<Resolution> resolution;
  bool stun_resolved = false;
  sockaddr_in stun_server{};
  stun::TransactionId stun_transaction;
  uint64_t stun_next_ms = 0;
  uint64_t stun_rto_ms = kStunRtoMs;

  // Checks.
  bool have_remote = false;
  std::string remote_ufrag, remote_pwd;
  std::vector<Pair> pairs;
  int selected = -1;
  uint64_t next_check_ms = 0;
  uint64_t connect_deadline_ms = 0;
  uint64_t next_keepalive_ms = 0;

  uint64_t now() const { return cfg.clock_ms(); }
  void set_state(AgentState s);
  void send_to(const uint8_t* data, size_t length, const sockaddr_in& to);
  void deliver_events();
  void on_datagram(uint8_t* data, size_t length, const sockaddr_in& from);

  // agent.cpp
  void run_gathering(uint64_t now);
  void on_stun_server_answer(const stun::Message& m, const uint8_t* data, size_t length);
  void finish_gathering();

  // connectivity.cpp
  void add_remote(const Candidate& c);
  void on_request(const stun::Message& m, const uint8_t* data, size_t length, const sockaddr_in& from);
  void on_check_answer(const stun::Message& m, const uint8_t* data, size_t length, const sockaddr_in& from);
  void run_checks(uint64_t now);
  uint64_t next_check_due() const;
  Pair* pair_for(const sockaddr_in& remote);
};

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b);
stun::TransactionId new_transaction();

}  // namespace velk::ice
