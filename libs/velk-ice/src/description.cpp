/*
 * Converts ICE candidates and session descriptions to and from their SDP text lines. Writing goes
 * from a description through its candidates, highest priority first, to one line each, within a
 * size limit. Reading splits the text into lines, takes the credentials and hands other lines to
 * the candidate parser, whose refusal drops that line alone. Oversized text, or missing or
 * malformed credentials, refuse the whole description. The functions share no mutable state.
 */
#include "velk/ice/description.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace velk::ice {

namespace {

constexpr std::string_view kUfrag = "a=ice-ufrag:";
constexpr std::string_view kPwd = "a=ice-pwd:";
constexpr std::string_view kCandidate = "candidate:";
constexpr std::string_view kEnd = "a=end-of-candidates";

bool ice_chars(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

// Accepts plain decimal digits that fill the whole of s, and writes out only on success. Ten
// characters are enough for 4294967295 and cannot overflow the 64-bit v, so the range check sees
// the true value before the cast narrows it. "80x" fails because end stops before the x.
template <typename T>
bool parse_number(std::string_view s, T& out, uint64_t min, uint64_t max) {
  uint64_t v = 0;
  if (s.empty() || s.size() > 10) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return false;
  out = static_cast<T>(v);
  return true;
}

// inet_pton needs a terminated string and s may be a slice of a longer line, hence the copy. out
// is overwritten even on failure, with its family already set, so a caller must discard it then.
bool parse_ipv4(std::string_view s, std::string_view port, sockaddr_in& out) {
  char text[INET_ADDRSTRLEN];
  if (s.size() >= sizeof text) return false;
  std::copy(s.begin(), s.end(), text);
  text[s.size()] = 0;
  uint16_t p = 0;
  out = {};
  out.sin_family = AF_INET;
  if (inet_pton(AF_INET, text, &out.sin_addr) != 1 || !parse_number(port, p, 1, 65535)) return false;
  out.sin_port = htons(p);
  return true;
}

std::string ipv4_text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

const char* type_name(CandidateType t) {
  switch (t) {
    case CandidateType::host: return "host";
    case CandidateType::srflx: return "srflx";
    case CandidateType::prflx: return "prflx";
    case CandidateType::relay: return "relay";
  }
  return "host";
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

uint32_t candidate_priority(CandidateType type, uint16_t local_preference) {
  uint32_t type_preference = 0;
  switch (type) {
    case CandidateType::host: type_preference = 126; break;
    case CandidateType::prflx: type_preference = 110; break;
    case CandidateType::srflx: type_preference = 100; break;
    case CandidateType::relay: type_preference = 0; break;
  }
  // A host candidate with local preference 65535 gets 126 * 2^24 + 65535 * 2^8 + 255 = 2130706431.
  // The type outweighs any local preference, and the low byte is 256 minus component 1.
  return type_preference << 24 | uint32_t{local_preference} << 8 | (256 - 1);
}

std::string format_candidate(const Candidate& c) {
  std::string line = std::string(kCandidate) + c.foundation + " 1 UDP " + std::to_string(c.priority) + " " +
                     ipv4_text(c.address) + " " + std::to_string(ntohs(c.address.sin_port)) + " typ " +
                     type_name(c.type);
  // A related family of AF_INET is the mark that the address is present.
  if (c.related.sin_family == AF_INET)
    line += " raddr " + ipv4_text(c.related) + " rport " + std::to_string(ntohs(c.related.sin_port));
  return line;
}

std::optional<Candidate> parse_candidate(std::string_view line) {
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  if (line.substr(0, kCandidate.size()) != kCandidate) return std::nullopt;
  line.remove_prefix(kCandidate.size());
  std::string_view f[16];
  size_t n = 0;
  while (!line.empty()) {
    size_t space = line.find(' ');
    std::string_view tok = line.substr(0, space);
    if (!tok.empty()) {
      // A seventeenth field refuses the line instead of writing past f; repeated spaces yield
      // empty tokens, which are not counted.
      if (n == std::size(f)) return std::nullopt;
      f[n++] = tok;
    }
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  if (n < 8 || f[6] != "typ") return std::nullopt;
  Candidate c;
  int component = 0;
  if (!ice_chars(f[0], 1, 32) || !parse_number(f[1], component, 1, 256) || component != 1) return std::nullopt;
  if (!iequals(f[2], "UDP") || !parse_number(f[3], c.priority, 1, 0xFFFFFFFFu)) return std::nullopt;
  if (!parse_ipv4(f[4], f[5], c.address)) return std::nullopt;
  if (f[7] == "host") c.type = CandidateType::host;
  else if (f[7] == "srflx") c.type = CandidateType::srflx;
  else if (f[7] == "prflx") c.type = CandidateType::prflx;
  else if (f[7] == "relay") c.type = CandidateType::relay;
  else return std::nullopt;
  c.foundation = std::string(f[0]);
  // Extension pairs follow; only the related address is kept.
  for (size_t i = 8; i + 1 < n; i += 2) {
    // On a match this extra step and the loop's own skip all four fields. A bad address is cleared
    // because parse_ipv4 leaves AF_INET in it, and format_candidate would then print it.
    if (f[i] == "raddr" && i + 3 < n && f[i + 2] == "rport") {
      if (!parse_ipv4(f[i + 1], f[i + 3], c.related)) c.related = {};
      i += 2;
    }
  }
  return c;
}

std::string format_description(const Description& d) {
  std::string text = std::string(kUfrag) + d.ufrag + "\r\n" + std::string(kPwd) + d.pwd + "\r\n";
  std::vector<const Candidate*> best;
  for (const auto& c : d.candidates) best.push_back(&c);
  std::stable_sort(best.begin(), best.end(), [](auto* a, auto* b) { return a->priority > b->priority; });
  const std::string end = std::string(kEnd) + "\r\n";
  for (const Candidate* c : best) {
    std::string line = "a=" + format_candidate(*c) + "\r\n";
    // Room for the end marker is reserved at each line. A candidate that does not fit is skipped
    // rather than ending the loop, since a shorter one of lower priority may still fit.
    if (text.size() + line.size() + end.size() > kMaxDescriptionOut) continue;
    text += line;
  }
  return text + end;
}

std::optional<Description> parse_description(std::string_view text) {
  if (text.size() > kMaxDescriptionIn) return std::nullopt;
  Description d;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kUfrag.size()) == kUfrag) {
      d.ufrag = std::string(line.substr(kUfrag.size()));
    } else if (line.substr(0, kPwd.size()) == kPwd) {
      d.pwd = std::string(line.substr(kPwd.size()));
    } else if (d.candidates.size() < kMaxRemoteCandidates) {
      if (auto c = parse_candidate(line)) d.candidates.push_back(std::move(*c));
    }
  }
  if (!ice_chars(d.ufrag, 4, 256) || !ice_chars(d.pwd, 22, 256)) return std::nullopt;
  return d;
}

}  // namespace velk::ice
