// What an ICE agent reads from outside: STUN datagrams and the peer's
// session description. The first input byte picks which (bit 0 set: the
// description text); the rest is the datagram or the text.
//
// Besides not crashing: a parsed message keeps its fields within their
// limits, and the fields written again (with integrity and fingerprint under
// a fixed key) parse back to the same values and pass both checks. A parsed
// description keeps its limits, formats within the outgoing limit and reads
// back to the same credentials and to candidates it held.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "velk/ice/description.h"
#include "velk/ice/stun.h"

using velk_fuzz::check;
namespace ice = velk::ice;
namespace stun = velk::ice::stun;

namespace {

// round_trip signs and verifies with this same key, so its integrity check must pass. The entry
// point also tries it on the raw datagram, where either answer is acceptable.
constexpr std::string_view kKey = "fuzz-integrity-key";

// Compares family, port and address alone, so the unused bytes of sockaddr_storage and the IPv6
// flow and scope fields cannot cause a mismatch. Whatever is not AF_INET is read as IPv6, which
// relies on check_limits having admitted just those two families before round_trip runs.
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

void check_limits(const stun::Message& m, const uint8_t* data, size_t length) {
  check(m.cls == stun::kClassRequest || m.cls == stun::kClassIndication || m.cls == stun::kClassSuccess ||
            m.cls == stun::kClassError,
        "a parsed class is one of the four");
  check(m.method <= 0x0FFF, "a parsed method has twelve bits");
  check(m.username.size() <= stun::kMaxUsername, "the user name within its limit");
  if (!m.username.empty()) {
    const auto* at = reinterpret_cast<const uint8_t*>(m.username.data());
    // The name must borrow the datagram's own bytes, past the header, so the datagram has to
    // outlive the parsed message.
    check(at >= data + stun::kHeaderSize && at + m.username.size() <= data + length,
          "the user name lies within the datagram");
  }
  check(m.unknown_count <= stun::kMaxUnknownReported, "unknown attributes reported within the limit");
  // One direction only: a reported attribute implies the flag, while the flag with a count of zero
  // passes.
  check(m.unknown_count == 0 || m.unknown_required, "unknown attributes only with the flag");
  if (m.xor_mapped) {
    check(m.xor_mapped->ss_family == AF_INET || m.xor_mapped->ss_family == AF_INET6, "a mapped address family");
  }
  if (m.error_code) check(*m.error_code >= 300 && *m.error_code <= 699, "an error code within 300..699");
  // Offset 0 stands for absent, which is unambiguous because the header occupies the start. The
  // bound is <= since a fingerprint may follow.
  check(m.integrity_at == 0 || m.integrity_at + stun::kAttrHeaderSize + stun::kIntegritySize <= length,
        "the integrity lies within the datagram");
  // Equality here, unlike the integrity bound, leaves no room for a byte after the fingerprint.
  check(m.fingerprint_at == 0 || m.fingerprint_at + stun::kAttrHeaderSize + stun::kFingerprintSize == length,
        "the fingerprint is the last attribute");
  check(m.integrity_at == 0 || m.fingerprint_at == 0 || m.integrity_at < m.fingerprint_at,
        "the integrity comes before the fingerprint");
}

// Writes the parsed fields into a fresh message, parses that and compares field by field. The
// bytes themselves are not compared, because attribute order, reason text and unknown attributes
// may differ from the input.
void round_trip(const stun::Message& m) {
  uint8_t buffer[stun::kMaxMessage];
  stun::Writer w(buffer, sizeof buffer, m.method, m.cls, m.transaction);
  if (m.xor_mapped) w.add_xor_address(stun::kAttrXorMappedAddress, reinterpret_cast<const sockaddr*>(&*m.xor_mapped));
  if (!m.username.empty()) w.add_bytes(stun::kAttrUsername, m.username.data(), m.username.size());
  if (m.priority) w.add_u32(stun::kAttrPriority, *m.priority);
  if (m.use_candidate) w.add_bytes(stun::kAttrUseCandidate, nullptr, 0);
  if (m.ice_controlling) w.add_u64(stun::kAttrIceControlling, *m.ice_controlling);
  if (m.ice_controlled) w.add_u64(stun::kAttrIceControlled, *m.ice_controlled);
  if (m.error_code) w.add_error(*m.error_code, "again");
  // Integrity goes before the fingerprint, the order check_limits demands of parsed messages; the
  // fingerprint has to be the last attribute.
  w.add_integrity(kKey);
  w.add_fingerprint();
  const size_t n = w.finish();
  check(n > 0, "what was parsed fits a message again");
  auto again = stun::parse(buffer, n);
  check(again.has_value(), "a written message parses");
  check(again->method == m.method && again->cls == m.cls && again->transaction == m.transaction,
        "method, class and transaction survive");
  // Presence is compared first, so when m has an address both optionals are filled before being
  // dereferenced.
  check(again->xor_mapped.has_value() == m.xor_mapped.has_value() &&
            (!m.xor_mapped || same_address(*again->xor_mapped, *m.xor_mapped)),
        "the mapped address survives");
  // Optionals are equal when both are empty or hold equal values, so an attribute that appears or
  // vanishes fails too.
  check(again->username == m.username && again->priority == m.priority &&
            again->use_candidate == m.use_candidate && again->ice_controlling == m.ice_controlling &&
            again->ice_controlled == m.ice_controlled && again->error_code == m.error_code,
        "the attributes survive");
  check(!again->unknown_required, "nothing unknown is written");
  check(stun::check_integrity(buffer, n, *again, kKey), "the written integrity checks");
  check(stun::check_fingerprint(buffer, n, *again), "the written fingerprint checks");
}

bool same_candidate(const ice::Candidate& a, const ice::Candidate& b) {
  return a.foundation == b.foundation && a.priority == b.priority && a.type == b.type &&
         a.address.sin_addr.s_addr == b.address.sin_addr.s_addr && a.address.sin_port == b.address.sin_port &&
         a.related.sin_family == b.related.sin_family && a.related.sin_addr.s_addr == b.related.sin_addr.s_addr &&
         a.related.sin_port == b.related.sin_port;
}

void description(std::string_view text) {
  auto d = ice::parse_description(text);
  if (!d) return;
  check(d->ufrag.size() >= 4 && d->ufrag.size() <= 256, "the user fragment within 4..256");
  check(d->pwd.size() >= 22 && d->pwd.size() <= 256, "the password within 22..256");
  check(d->candidates.size() <= ice::kMaxRemoteCandidates, "candidates within their limit");
  for (const ice::Candidate& c : d->candidates) {
    check(c.address.sin_family == AF_INET, "a candidate address is IPv4");
    // Each candidate on its own must survive unchanged, a stricter demand than the whole
    // description gets below.
    auto line = ice::format_candidate(c);
    auto back = ice::parse_candidate(line);
    check(back && same_candidate(*back, c), "a candidate formats and reads back the same");
  }
  const std::string out = ice::format_description(*d);
  check(out.size() <= ice::kMaxDescriptionOut, "a description formats within the outgoing limit");
  auto again = ice::parse_description(out);
  check(again && again->ufrag == d->ufrag && again->pwd == d->pwd, "credentials read back the same");
  // Only one direction is checked: with A and B parsed, reading back just A passes, while a C that
  // was not there fails. The count is not compared.
  for (const ice::Candidate& c : again->candidates) {
    bool held = false;
    for (const ice::Candidate& o : d->candidates) held = held || same_candidate(c, o);
    check(held, "every candidate read back was one of the description's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a mode byte, size - 1 would wrap to the largest size_t.
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const uint8_t* rest = data + 1;
  const size_t length = size - 1;
  // Only bit 0 counts: 0x01 and 0x03 both select the description, 0x00 and 0x02 the datagram.
  if (mode & 1) {
    description({reinterpret_cast<const char*>(rest), length});
    return 0;
  }
  auto m = stun::parse(rest, length);
  if (!m) return 0;
  // looks_like_stun must accept whatever parse accepts; input that passes it but fails to parse is
  // not checked.
  check(stun::looks_like_stun(rest, length), "what parses looks like STUN");
  check_limits(*m, rest, length);
  (void)stun::check_integrity(rest, length, *m, kKey);
  (void)stun::check_fingerprint(rest, length, *m);
  round_trip(*m);
  return 0;
}
