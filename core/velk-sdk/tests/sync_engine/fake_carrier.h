// A stand-in for the core's "peer.send": records what was sent and answers
// each send from a script (delivered by default).
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "../test_support.h"
#include "velk/cbor/codec.h"
#include "velk/sdk/sync_engine/peer_transport.h"

namespace velk::sdk::testing {

// Each call to send_to_peer takes one outcome from the front of the script. There is no lock, so
// sending and inspecting must not overlap on different threads.
class FakeCarrier final : public PeerCarrier {
 public:
  using Outcome = Result<PeerSendOutcome, SdkError>;
  std::vector<std::pair<PeerAddress, Bytes>> sent;  // delivered only
  std::deque<Outcome> script;                       // consumed per attempt
  // Counts refused and failed sends too, so it can run ahead of sent.size().
  int attempts = 0;

  Outcome send_to_peer(const PeerAddress& peer, const Bytes& bytes) override {
    ++attempts;
    Outcome outcome = PeerSendOutcome::Sent;
    if (!script.empty()) {
      outcome = std::move(script.front());
      script.pop_front();
    }
    // An outcome can be an error or a refusal such as OutBufferFull; either way the bytes are not
    // recorded.
    if (outcome && *outcome == PeerSendOutcome::Sent) sent.emplace_back(peer, bytes);
    return outcome;
  }
  // Eight hex digits cover only the first four bytes of each id: make_peer(1, 2) gives
  // 02020202:03030303.
  std::string peer_pair_key(const PeerAddress& peer) override {
    return hex_encode(peer.ruid).substr(0, 8) + ":" + hex_encode(peer.rhid).substr(0, 8);
  }

  std::vector<cbor::Value> sent_values() const {
    std::vector<cbor::Value> out;
    for (const auto& [peer, bytes] : sent) out.push_back(cbor::decode(bytes).value());
    return out;
  }
};

// Ids are one byte repeated 32 times, the third being remote + 1, wrapped to 0 for 255. Different
// remote values therefore give different peers.
inline PeerAddress make_peer(uint8_t local, uint8_t remote, std::string protocol = "notes") {
  return PeerAddress{Bytes(32, local), Bytes(32, remote), Bytes(32, uint8_t(remote + 1)),
                     Bytes(32, 0x5e), std::move(protocol), true};
}

inline Bytes encoded(const cbor::Value& v) { return cbor::encode(v).value(); }

inline AppEvent online(const PeerAddress& p) { return {AppEvent::Kind::PeerOnline, p, {}}; }
inline AppEvent offline(const PeerAddress& p) { return {AppEvent::Kind::PeerOffline, p, {}}; }
inline AppEvent frame_from(const PeerAddress& p, const cbor::Value& v) {
  return {AppEvent::Kind::PeerFrame, p, encoded(v)};
}

}  // namespace velk::sdk::testing
