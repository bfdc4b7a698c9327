// The part of an SDP session description that two agents exchange: the ICE
// username fragment and password and the candidates, one attribute line each:
//
//   a=ice-ufrag:<4..256 ice-chars>
//   a=ice-pwd:<22..256 ice-chars>
//   a=candidate:<foundation> 1 UDP <priority> <IPv4> <port> typ <type> [raddr <IPv4> rport <port>]
//   a=end-of-candidates
//
// Only IPv4 UDP candidates of component 1 are used; other candidate lines and
// other attributes are skipped.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::ice {

// Numbers fixed: the core reports them.
enum class CandidateType { host = 0, srflx = 1, prflx = 2, relay = 3 };

struct Candidate {
  std::string foundation;
  uint32_t priority = 0;
  sockaddr_in address{};
  CandidateType type = CandidateType::host;
  sockaddr_in related{};  // base of a reflexive candidate; family 0 when none
};

struct Description {
  std::string ufrag;
  std::string pwd;
  std::vector<Candidate> candidates;
};

// Longest description a peer sends us and longest we produce.
inline constexpr size_t kMaxDescriptionIn = 4095;
inline constexpr size_t kMaxDescriptionOut = 2047;
inline constexpr size_t kMaxRemoteCandidates = 16;

// RFC 8445 priority for component 1.
uint32_t candidate_priority(CandidateType type, uint16_t local_preference);

// "candidate:..." without the "a=" prefix.
std::string format_candidate(const Candidate& c);
std::optional<Candidate> parse_candidate(std::string_view line);

// Candidates that would take the text past kMaxDescriptionOut are left out
// (lowest priority last, so the best survive).
std::string format_description(const Description& d);
// Nothing when the text is too long or lacks valid credentials.
std::optional<Description> parse_description(std::string_view text);

}  // namespace velk::ice
