// Local discovery: announcements heard on the LAN, fed to the nearby table
// of a core with no identities (so nothing is dialled), and the meta of
// accepted contact requests that adds never-expiring entries.
//
// The input is a sequence of steps: a control byte, a two-byte length and
// the bytes. Control 0xff hands the bytes to the contact-request reader;
// otherwise bits 0-1 pick one of four senders and bits 2-7 are seconds that
// pass first.
//
// Besides not crashing: a parsed announcement keeps its fields within their
// limits; one that the announcer could have sent encodes again within the
// announcer's size and reads back the same; the table never holds two
// entries for one (uid, host) heard on the network, and its texts fit; an
// entry keeps at most kAddressesPerEntry addresses, and dials one of them.
#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "velk/core/core.h"
#include "velk/core/discovery/nearby.h"
#include "velk/core/identity/request_store.h"
#include "velk/core/platform.h"
#include "velk/core/services.h"

using velk_fuzz::check;

namespace {

int quiet(const char*, va_list) { return 0; }

// What the announcer sends at most: "velk://" and a dotted address with port.
constexpr size_t kAnnouncedTransportMax = 28;

void check_announcement(const velk_nearby_announcement& a) {
  check(a.name.size() <= velk_nearby::kNameMax, "the name within its limit");
  check(a.transport.size() <= velk_nearby::kTransportMax, "the transport within its limit");
  check(!a.product || a.product->size() <= velk_nearby::kProductMax, "the product within its limit");
  if (a.name.find('\0') != std::string::npos || a.transport.find('\0') != std::string::npos ||
      a.transport.size() > kAnnouncedTransportMax) {
    return;  // not something our announcer writes
  }
  uint8_t out[velk_nearby::kMaxDatagram];
  const size_t n = velk_nearby_encode(a, out, sizeof out);
  check(n > 0 && n <= velk_nearby::kMaxDatagram, "an announcement the announcer could send encodes");
  velk_nearby_announcement b;
  check(velk_nearby_parse(out, n, &b), "an encoded announcement parses");
  check(b.uid == a.uid && b.signer_id == a.signer_id && b.host_id == a.host_id && b.pubkey == a.pubkey &&
            b.name == a.name && b.claim == a.claim && b.transport == a.transport && !b.product,
        "an announcement reads back the same");
  uint8_t again[velk_nearby::kMaxDatagram];
  check(velk_nearby_encode(b, again, sizeof again) == n && std::memcmp(again, out, n) == 0,
        "the encoding is stable");
}

void check_table(const velk_lan_discovery& nearby) {
  const auto& table = nearby.table();
  for (size_t i = 0; i < table.size(); ++i) {
    const velk_nearby_entry& e = table[i];
    if (!e.in_use) continue;
    check(e.kind == velk_nearby::kKindLocal || e.kind == velk_nearby::kKindContactRequest, "a known entry kind");
    check(std::memchr(e.name, 0, sizeof e.name) != nullptr, "an entry name fits its field");
    if (e.kind != velk_nearby::kKindLocal) continue;
    check(!e.heard.empty() && e.heard.size() <= velk_nearby::kAddressesPerEntry, "an entry keeps its addresses, bounded");
    bool listed = false;
    for (const velk_nearby_address& a : e.heard) listed = listed || (std::memcmp(a.ip.data(), e.address, 4) == 0 && a.port == e.port);
    check(listed, "the address to dial is one announced");
    for (size_t j = i + 1; j < table.size(); ++j) {
      const velk_nearby_entry& o = table[j];
      check(!(o.in_use && o.kind == velk_nearby::kKindLocal && o.uid == e.uid && o.host_id == e.host_id),
            "one entry per uid and host heard");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_platform_install_defaults();
  velk_platform_set_printf(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto core = std::make_unique<velk_core>();
  core->services = velk_make_idle_services();
  core->seconds = 1000;
  // No pool: the table alone, nothing is ever dialled.
  core->services.discovery = std::make_unique<velk_lan_discovery>(core.get(), nullptr, false);
  auto& nearby = static_cast<velk_lan_discovery&>(*core->services.discovery);
  const std::array<uint32_t, 4> senders{htonl(0x0A000001), htonl(0x0A000002), htonl(0xC0A80109), 0};

  velk_fuzz::input_reader in(data, size);
  while (!in.empty()) {
    const uint8_t control = in.byte();
    const size_t length = (size_t{in.byte()} << 8 | in.byte()) % 1501;
    auto piece = in.take(length);
    std::vector<uint8_t> bytes(piece.begin(), piece.end());  // exactly sized
    if (control == 0xFF) {
      velk_request accepted;
      accepted.ruid[0] = 0x01;
      accepted.remote_host.fill(0x02);
      accepted.meta = bytes;
      (void)velk_nearby_add_from_request(core.get(), accepted);
    } else {
      core->seconds += control >> 2;
      velk_nearby_announcement a;
      if (velk_nearby_parse(bytes.data(), bytes.size(), &a)) check_announcement(a);
      nearby.receive(senders[control & 3], velk_nearby::kPort, bytes.data(), bytes.size());
    }
    check_table(nearby);
  }
  return 0;
}
