// The core's ICE agents: a fixed pool of 16, each finding one UDP path to one
// peer core. Agents run in user-polled mode: the loop waits on their
// descriptors up to the nearest agent timeout and then polls them all
// (collect / deadline_ms / poll). The same service also runs the optional
// STUN server of -S, which serves on a thread of its own.
//
// Core thread only; an agent's callbacks run inside poll().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "velk/core/services.h"

namespace velk::ice {
class Agent;
class StunServer;
}  // namespace velk::ice

struct velk_ice_agent;
class velk_ice_agents;

enum velk_ice_agent_state : int32_t {
  VELK_ICE_NONE = 0,
  VELK_ICE_GATHERING = 1,
  VELK_ICE_CONNECTING = 2,
  VELK_ICE_CONNECTED = 3,
  VELK_ICE_COMPLETED = 4,
  VELK_ICE_FAILED = 5,
  VELK_ICE_DISCONNECTED = 6,
};

enum velk_ice_candidate_type : int32_t {
  VELK_ICE_CAND_HOST = 0,
  VELK_ICE_CAND_SRFLX = 1,
  VELK_ICE_CAND_PRFLX = 2,
  VELK_ICE_CAND_RELAY = 3,
};

// The owner's callbacks (the upgrade sessions); each gets the owner's context.
struct velk_ice_agent_callbacks {
  void (*on_state)(velk_ice_agent* agent, int32_t state, void* ctx) = nullptr;
  void (*on_candidate)(velk_ice_agent* agent, std::string_view sdp_line, void* ctx) = nullptr;
  void (*on_gathering_done)(velk_ice_agent* agent, void* ctx) = nullptr;
  void (*on_recv)(velk_ice_agent* agent, const uint8_t* data, size_t length, void* ctx) = nullptr;
};

inline constexpr size_t kVelkIceDescriptionMax = 4095;
inline constexpr size_t kVelkIceAddressMax = 63;
inline constexpr size_t kVelkIceCandidateMax = 255;

struct velk_ice_agent {
  bool in_use = false;
  int32_t slot = 0;
  velk_core* core = nullptr;
  std::unique_ptr<velk::ice::Agent> agent;
  // Its socket was closed behind its back: failed, neither waited on nor
  // polled until its owner destroys it.
  bool descriptor_lost = false;
  int32_t state = VELK_ICE_NONE;
  std::array<uint8_t, 32> ruid{}, luid{};
  bool controlling = false;
  std::string local_description, remote_description;
  velk_ice_agent_callbacks callbacks;
  void* context = nullptr;
  int32_t local_type = VELK_ICE_CAND_HOST, remote_type = VELK_ICE_CAND_HOST;
  std::string local_address, remote_address;
  std::string local_candidate, remote_candidate;

  velk_ice_agents* owner = nullptr;  // the pool this slot belongs to

  velk_ice_agent();
  ~velk_ice_agent();
  velk_ice_agent(velk_ice_agent&&) noexcept;
  velk_ice_agent& operator=(velk_ice_agent&&) noexcept;
};

inline constexpr int kVelkIceAgents = 16;
inline constexpr uint16_t kVelkDefaultStunPort = 3478;
// What the loop is told when no agent has timed work.
inline constexpr int kVelkIceIdleDeadlineMs = 60000;

class velk_ice_agents final : public velk_ice {
 public:
  explicit velk_ice_agents(velk_core* core);
  ~velk_ice_agents() override;
  velk_ice_agents(const velk_ice_agents&) = delete;
  velk_ice_agents& operator=(const velk_ice_agents&) = delete;

  // ---- velk_ice ----
  // velk_ice_init: once; port 0 means 3478.
  int init(const char* host, uint16_t port) override;
  bool present() const override { return initialised_; }
  int deadline_ms() const override;
  void poll() override;  // velk_ice_poll
  int start_stun_server(uint16_t port) override;
  uint16_t stun_server_port() const override;
  void collect(velk_poll_set& set) override;  // velk_ice_get_poll_fds
  bool descriptor_closed(int fd) override;

  // The address agents bind and offer: "0.0.0.0" offers every non-loopback
  // interface. Tests on loopback set "127.0.0.1" before creating agents.
  void set_bind_address(std::string address) { bind_address_ = std::move(address); }

  // ---- agents ----
  // velk_ice_create_agent: the first free slot, or null ("Agent pool exhausted").
  velk_ice_agent* create_agent(const uint8_t* luid, const uint8_t* ruid, bool controlling);
  void set_callbacks(velk_ice_agent* agent, const velk_ice_agent_callbacks& callbacks, void* ctx);
  int gather(velk_ice_agent* agent);
  // The agent's local description into buffer (NUL-terminated); 0 or -1.
  int get_local_sdp(velk_ice_agent* agent, char* buffer, size_t size);
  int set_remote_sdp(velk_ice_agent* agent, std::string_view description);
  // Only while connected or completed; 0 or -1.
  int send(velk_ice_agent* agent, const uint8_t* data, size_t length);
  // While held (nestable), datagrams wait in their agents and go out
  // together, a batch per system call, when the outermost hold ends. A
  // uTP burst is hundreds of datagrams; each call into the pool holds.
  void hold_sends() { ++sends_held_; }
  void release_sends();
  void destroy_agent(velk_ice_agent* agent);

  velk_ice_agent* slot(int index) { return &agents_[static_cast<size_t>(index)]; }
  const velk_ice_agent* slot(int index) const { return &agents_[static_cast<size_t>(index)]; }
  const std::string& stun_host() const { return stun_host_; }
  uint16_t stun_port() const { return stun_port_; }

  // velk_ice_on_state_changed: maps the library state, records the selected
  // pair once connected, then tells the owner.
  void on_state_changed(velk_ice_agent* agent, int32_t state);
  // velk_ice_update_selected.
  void update_selected(velk_ice_agent* agent);

 private:
  velk_core* core_;
  bool initialised_ = false;
  std::string stun_host_;
  uint16_t stun_port_ = kVelkDefaultStunPort;
  std::string bind_address_ = "0.0.0.0";
  std::array<velk_ice_agent, kVelkIceAgents> agents_;
  std::unique_ptr<velk::ice::StunServer> stun_server_;
  int sends_held_ = 0;
};

// The core's ICE agents, or null while the core runs without them.
velk_ice_agents* velk_ice_agents_of(velk_core* core);

// Holds the agents' sends for a scope (nothing when there are no agents).
class velk_ice_send_hold {
 public:
  explicit velk_ice_send_hold(velk_ice_agents* ice) : ice_(ice) {
    if (ice_ != nullptr) ice_->hold_sends();
  }
  ~velk_ice_send_hold() {
    if (ice_ != nullptr) ice_->release_sends();
  }
  velk_ice_send_hold(const velk_ice_send_hold&) = delete;
  velk_ice_send_hold& operator=(const velk_ice_send_hold&) = delete;

 private:
  velk_ice_agents* ice_;
};
std::unique_ptr<velk_ice_agents> velk_make_ice_agents(velk_core* core);
