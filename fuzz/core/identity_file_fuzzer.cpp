// velk_identity_db.cbor as the core reads it at start-up: the whole file
// through the identity table's load. Records read must respect the table's
// limits, and what the core writes back must read back to the same records
// (the written form is canonical: writing it again gives the same bytes).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "identity_file.h"
#include "stored_file.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/identity_format.h"

using velk_fuzz::check;
using velk_fuzz::terminated;

namespace {

void check_limits(const velk_identity& id) {
  check(id.signer_count >= 0 && id.signer_count <= kVelkMaxSigners, "signer count within 0..16");
  check(terminated(id.name, sizeof id.name), "identity name fits its field");
  for (int i = 0; i < id.signer_count; ++i) {
    check(terminated(id.signers[i].name, sizeof id.signers[i].name), "signer name fits its field");
  }
  for (const velk_host& h : id.hosts) {
    check(h.transport_count <= kVelkMaxTransports, "transport count within its limit");
    check(terminated(h.name, sizeof h.name) && terminated(h.role, sizeof h.role),
          "host texts fit their fields");
    for (int t = 0; t < h.transport_count; ++t) {
      check(terminated(h.transports[t], kVelkTransportSize), "transport fits its field");
    }
  }
  check(id.has_private_key == velk_identity_compute_local(id), "local flag follows the signers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk_fuzz::stored_file file(velk_identity_format::kFileName, data, size);
  velk_identity_db db(velk_fuzz::quiet_store_env());
  const int loaded = velk_identity_db_load(&db);
  if (loaded > 0) {
    for (const velk_identity& id : db.records) check_limits(id);
    check(db.records.size() <= static_cast<size_t>(loaded), "no more records than were read");

    std::vector<uint8_t> written;
    if (velk_identity_file_encode(db.records, written)) {
      std::vector<velk_identity> reread;
      std::string why;
      check(velk_identity_file_decode(written.data(), written.size(), reread, why),
            "what the core writes it reads back");
      std::list<velk_identity> again(reread.begin(), reread.end());
      for (velk_identity& id : again) id.has_private_key = velk_identity_compute_local(id);
      std::vector<uint8_t> rewritten;
      check(velk_identity_file_encode(again, rewritten) && rewritten == written,
            "the written form is stable");
    }
  }
  return 0;
}
