// The pool of ICE agents and the STUN server of -S.
#include "velk/core/ice/ice_agents.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "velk/core/clock.h"
#include "velk/core/core.h"
#include "velk/core/platform.h"
#include "velk/ice/agent.h"
#include "velk/ice/stun_server.h"

namespace {

using velk::ice::Agent;
using velk::ice::AgentState;

// A library state not listed here becomes VELK_ICE_NONE, and send refuses to work in that state.
int32_t map_state(AgentState s) {
  switch (s) {
    case AgentState::disconnected: return VELK_ICE_DISCONNECTED;
    case AgentState::gathering: return VELK_ICE_GATHERING;
    case AgentState::connecting: return VELK_ICE_CONNECTING;
    case AgentState::connected: return VELK_ICE_CONNECTED;
    case AgentState::completed: return VELK_ICE_COMPLETED;
    case AgentState::failed: return VELK_ICE_FAILED;
    default: return VELK_ICE_NONE;
  }
}

// The first of the type markers the candidate line contains; none: host.
int32_t classify(const std::string& line) {
  // The index found is returned as the type itself, so the order of the markers must follow the
  // numbering of the candidate types. A line with "typ srflx" gives 1.
  static const char* const markers[] = {"typ host", "typ srflx", "typ prflx", "typ relay"};
  for (int32_t i = 0; i < 4; ++i) {
    if (line.find(markers[i]) != std::string::npos) return i;
  }
  return VELK_ICE_CAND_HOST;
}

std::string address_text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  char out[kVelkIceAddressMax + 1];
  // The port is stored in network byte order, hence ntohs. The longest text is 15 characters of
  // address, a colon and 5 digits, 21 in all.
  snprintf(out, sizeof out, "%s:%u", ip, ntohs(a.sin_port));
  return out;
}

std::string at_most(std::string text, size_t max) {
  // The cut counts bytes and leaves no mark, so a text of exactly max bytes may be a shortened
  // one.
  if (text.size() > max) text.resize(max);
  return text;
}

// Library callbacks, forwarded to the slot's own callbacks with its context.
void on_lib_state(Agent&, AgentState state, void* user) {
  auto* agent = static_cast<velk_ice_agent*>(user);
  // State changes go through the owner and not straight to the slot's callback, so that the slot's
  // state and selected pair are up to date before the callback runs.
  agent->owner->on_state_changed(agent, map_state(state));
}

void on_lib_candidate(Agent&, std::string_view line, void* user) {
  auto* agent = static_cast<velk_ice_agent*>(user);
  // A candidate that arrives while no callback is set is dropped, not kept for later.
  if (agent->callbacks.on_candidate != nullptr) agent->callbacks.on_candidate(agent, line, agent->context);
}

void on_lib_gathering_done(Agent&, void* user) {
  auto* agent = static_cast<velk_ice_agent*>(user);
  if (agent->callbacks.on_gathering_done != nullptr) agent->callbacks.on_gathering_done(agent, agent->context);
}

void on_lib_recv(Agent&, const uint8_t* data, size_t length, void* user) {
  auto* agent = static_cast<velk_ice_agent*>(user);
  if (agent->callbacks.on_recv != nullptr) agent->callbacks.on_recv(agent, data, length, agent->context);
}

}  // namespace

velk_ice_agent::velk_ice_agent() = default;
velk_ice_agent::~velk_ice_agent() = default;
velk_ice_agent::velk_ice_agent(velk_ice_agent&&) noexcept = default;
velk_ice_agent& velk_ice_agent::operator=(velk_ice_agent&&) noexcept = default;

velk_ice_agents::velk_ice_agents(velk_core* core) : core_(core) {
  // The slot number is the entry's place in the array. Clearing an entry wipes it, so each reset
  // has to put it back.
  for (int i = 0; i < kVelkIceAgents; ++i) agents_[static_cast<size_t>(i)].slot = i;
}

velk_ice_agents::~velk_ice_agents() = default;

int velk_ice_agents::init(const char* host, uint16_t port) {
  // A second call changes nothing and still reports success: the host and port of the first one
  // stay in force.
  if (initialised_) return 0;
  stun_host_ = host != nullptr ? host : "";
  stun_port_ = port == 0 ? kVelkDefaultStunPort : port;
  initialised_ = true;
  return 0;
}

velk_ice_agent* velk_ice_agents::create_agent(const uint8_t* luid, const uint8_t* ruid, bool controlling) {
  if (!initialised_) return nullptr;
  auto free_slot = std::find_if(agents_.begin(), agents_.end(), [](const velk_ice_agent& a) { return !a.in_use; });
  // A full pool gives null, the same answer as a pool not yet initialised or a library agent that
  // could not be made.
  if (free_slot == agents_.end()) {
    velk_log("velk_ice: Agent pool exhausted");
    return nullptr;
  }
  velk_ice_agent* agent = &*free_slot;
  // Saved first, because the reset on the next line would lose it.
  int32_t index = agent->slot;
  *agent = velk_ice_agent{};
  agent->slot = index;
  agent->core = core_;
  agent->owner = this;
  memcpy(agent->ruid.data(), ruid, 32);
  memcpy(agent->luid.data(), luid, 32);
  agent->controlling = controlling;

  velk::ice::AgentConfig config;
  config.controlling = controlling;
  config.stun_host = stun_host_;
  config.stun_port = stun_port_;
  config.bind_address = bind_address_;
  // A monotonic clock does not jump when the system time is set, so the agent's timing doesn't
  // either.
  config.clock_ms = [] { return velk_clock_monotonic_ms(); };
  velk::ice::AgentCallbacks callbacks;
  callbacks.on_state = on_lib_state;
  callbacks.on_candidate = on_lib_candidate;
  callbacks.on_gathering_done = on_lib_gathering_done;
  callbacks.on_recv = on_lib_recv;
  // The slot's address goes along as the user pointer that the library callbacks cast back, so the
  // entry must stay where it is for as long as the library agent lives.
  auto made = Agent::create(std::move(config), callbacks, agent);
  if (!made.ok()) {
    velk_log("velk_ice: Failed to create libjuice agent");
    *agent = velk_ice_agent{};
    agent->slot = index;
    return nullptr;
  }
  agent->agent = std::move(made.value());
  // Set last, so a slot whose library agent could not be made still counts as free for the next
  // call.
  agent->in_use = true;
  return agent;
}

void velk_ice_agents::set_callbacks(velk_ice_agent* agent, const velk_ice_agent_callbacks& callbacks, void* ctx) {
  // Call this before gather: events that find a null callback are skipped without a trace.
  agent->callbacks = callbacks;
  agent->context = ctx;
}

int velk_ice_agents::gather(velk_ice_agent* agent) {
  auto started = agent->agent->gather();
  if (!started.ok()) {
    velk_log("velk_ice: Failed to start gathering: %d", static_cast<int>(started.error()));
    return -1;
  }
  agent->state = VELK_ICE_GATHERING;
  return 0;
}

int velk_ice_agents::get_local_sdp(velk_ice_agent* agent, char* buffer, size_t size) {
  if (size == 0) return -1;
  std::string text = agent->agent->local_description();
  // The terminator needs a byte too: a text of 100 bytes fits a buffer of 101 but not one of 100.
  // On failure neither the buffer nor the stored description is touched.
  if (text.size() + 1 > size) return -1;
  memcpy(buffer, text.c_str(), text.size() + 1);
  // The caller got the full text above; only the copy kept in the slot is cut to the limit.
  agent->local_description = at_most(std::move(text), kVelkIceDescriptionMax);
  return 0;
}

int velk_ice_agents::set_remote_sdp(velk_ice_agent* agent, std::string_view description) {
  auto applied = agent->agent->set_remote_description(description);
  if (!applied.ok()) {
    velk_log("velk_ice: Failed to set remote SDP: %d", static_cast<int>(applied.error()));
    return -1;
  }
  // Stored only after the library took the description, so a refused one leaves the former copy in
  // place. The library was given the uncut text.
  agent->remote_description = at_most(std::string(description), kVelkIceDescriptionMax);
  return 0;
}

int velk_ice_agents::send(velk_ice_agent* agent, const uint8_t* data, size_t length) {
  if (agent == nullptr || !agent->in_use) return -1;
  // The state is the one last set by on_state_changed or gather, so sending works only once a pair
  // has connected.
  if (agent->state != VELK_ICE_CONNECTED && agent->state != VELK_ICE_COMPLETED) return -1;
  // While a hold is active the data is handed to send_later, and release_sends flushes it when the
  // last hold ends. Success then means accepted for sending, not sent.
  auto sent = sends_held_ > 0 ? agent->agent->send_later(data, length) : agent->agent->send(data, length);
  if (!sent.ok()) {
    velk_log("velk_ice: Send failed: %d", static_cast<int>(sent.error()));
    return -1;
  }
  return 0;
}

void velk_ice_agents::destroy_agent(velk_ice_agent* agent) {
  // A null or already freed slot is ignored, so destroying the same agent twice does no harm as
  // long as the slot was not given out again in between.
  if (agent == nullptr || !agent->in_use) return;
  int32_t index = agent->slot;
  // The library agent goes first: its callbacks must not see a cleared slot.
  agent->agent.reset();
  *agent = velk_ice_agent{};
  agent->slot = index;
}

void velk_ice_agents::on_state_changed(velk_ice_agent* agent, int32_t state) {
  agent->state = state;
  // The pair is read before the callback runs, so the callback finds the candidates and addresses
  // that belong to the new state.
  if (state == VELK_ICE_CONNECTED || state == VELK_ICE_COMPLETED) update_selected(agent);
  if (agent->callbacks.on_state != nullptr) agent->callbacks.on_state(agent, state, agent->context);
}

void velk_ice_agents::update_selected(velk_ice_agent* agent) {
  auto pair = agent->agent->selected();
  // Without a selected pair the fields keep their former values.
  if (!pair) return;
  agent->local_candidate = at_most(velk::ice::format_candidate(pair->local), kVelkIceCandidateMax);
  agent->remote_candidate = at_most(velk::ice::format_candidate(pair->remote), kVelkIceCandidateMax);
  // The type is read from the stored line, after it was cut to its limit.
  agent->local_type = classify(agent->local_candidate);
  agent->remote_type = classify(agent->remote_candidate);
  agent->local_address = at_most(address_text(pair->local.address), kVelkIceAddressMax);
  agent->remote_address = at_most(address_text(pair->remote.address), kVelkIceAddressMax);
}

void velk_ice_agents::collect(velk_poll_set& set) {
  if (!initialised_) return;
  for (const velk_ice_agent& a : agents_) {
    // An agent whose descriptor was lost is left out, since the system may have given that number
    // to another socket by now.
    if (a.in_use && !a.descriptor_lost && a.agent->descriptor() >= 0) set.add(a.agent->descriptor(), POLLIN);
  }
}

bool velk_ice_agents::descriptor_closed(int fd) {
  for (velk_ice_agent& a : agents_) {
    // A negative fd is never matched, and an agent already marked as lost does not claim the
    // number again if it is reported a second time.
    if (fd < 0 || !a.in_use || a.descriptor_lost || a.agent->descriptor() != fd) continue;
    velk_log("velk_ice: agent %d socket fd %d was closed behind its back — the agent fails", static_cast<int>(a.slot),
             fd);
    // Marked before the state callback runs, so that whatever the callback does, it meets an agent
    // already taken out of polling.
    a.descriptor_lost = true;
    a.agent->forget_descriptor();
    on_state_changed(&a, VELK_ICE_FAILED);
    return true;
  }
  return false;
}

int velk_ice_agents::deadline_ms() const {
  // The idle value is the upper limit, also with no agent in use. If it is larger than both,
  // agents due in 250 and 40 ms give 40.
  uint64_t next = kVelkIceIdleDeadlineMs;
  if (initialised_) {
    for (const velk_ice_agent& a : agents_) {
      if (a.in_use) next = std::min(next, a.agent->next_timeout_ms());
    }
  }
  return static_cast<int>(next);
}

void velk_ice_agents::release_sends() {
  // Holds may nest: with two active, the first release goes from 2 to 1 and returns, and the
  // second reaches 0 and flushes the agents.
  if (--sends_held_ > 0) return;
  for (velk_ice_agent& a : agents_) {
    if (a.in_use && a.agent) a.agent->flush_sends();
  }
}

void velk_ice_agents::poll() {
  if (!initialised_) return;
  // What the datagrams of this turn answer goes out together at its end.
  velk_ice_send_hold hold(this);
  // A callback may destroy another slot's agent; each slot is checked as it
  // comes.
  for (velk_ice_agent& a : agents_) {
    if (a.in_use && a.agent && !a.descriptor_lost) a.agent->poll();
  }
}

int velk_ice_agents::start_stun_server(uint16_t port) {
  // A running server is kept and reported as success, even when another port is asked for;
  // stun_server_port tells which one it uses.
  if (stun_server_) return 0;
  auto started = velk::ice::StunServer::start(port);
  if (!started.ok()) {
    velk_log("stun_server: Failed to create server");
    return -1;
  }
  stun_server_ = std::move(started.value());
  return 0;
}

uint16_t velk_ice_agents::stun_server_port() const { return stun_server_ ? stun_server_->port() : 0; }

velk_ice_agents* velk_ice_agents_of(velk_core* core) {
  // Also null when the core runs some other ICE service, so the result must be checked.
  return core == nullptr ? nullptr : dynamic_cast<velk_ice_agents*>(core->services.ice.get());
}

std::unique_ptr<velk_ice_agents> velk_make_ice_agents(velk_core* core) {
  return std::make_unique<velk_ice_agents>(core);
}
