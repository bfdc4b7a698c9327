// velk_apps.db as the core reads it at start-up. Records read must keep
// every field within its limits (names and protocols within their fields,
// at most 2 protocols, 8 identities, 32 contacts per setting, a known contact
// mode and pin policy), and what the core writes back must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "stored_file.h"
#include "velk/core/app/app_store.h"
#include "velk/core/core.h"
#include "velk/core/platform.h"
#include "velk/core/services.h"

using velk_fuzz::check;
using velk_fuzz::terminated;

namespace {

// The counts are checked here before anything relies on them: protocol_count bounds the loop
// below, and same() later multiplies identity_count and contact_count by 32 to get memcmp lengths.
void check_limits(const velk_app_perm& r) {
  check(terminated(r.name, sizeof r.name), "name fits its field");
  check(r.protocol_count <= 2, "at most two protocols");
  for (int i = 0; i < r.protocol_count; ++i) {
    check(terminated(r.protocols[i], sizeof r.protocols[i]), "protocol fits its field");
  }
  check(r.identity_count <= kVelkAppMaxIdentities, "identities within their limit");
  for (const velk_contact_settings& s : r.contact_settings) {
    check(s.contact_count <= kVelkAppMaxContacts, "contacts within their limit");
    // This is a range test, so it relies on VELK_CONTACTS_NONE and VELK_CONTACTS_DENY being the
    // lowest and highest modes.
    check(s.mode >= VELK_CONTACTS_NONE && s.mode <= VELK_CONTACTS_DENY, "a known contact mode");
  }
  for (const velk_pin& p : r.pins) check(p.policy <= 1, "a known pin policy");
}

// A deep copy of the table, to compare with what a reload gives.
std::vector<velk_app_perm> snapshot() {
  std::vector<velk_app_perm> out;
  // The records are copied by value; keeping pointers into the table would leave nothing
  // independent to compare once the table is loaded again.
  for (const auto& record : velk_app_perms()) out.push_back(*record);
  return out;
}

// Counts and sizes are compared first, so the loops below can index b by a's bounds. Names and
// protocols go through strcmp, so bytes after a terminator do not matter.
bool same(const velk_app_perm& a, const velk_app_perm& b) {
  if (memcmp(a.wsid, b.wsid, 32) != 0 || strcmp(a.name, b.name) != 0 || a.admin != b.admin ||
      a.denied != b.denied || a.protocol_count != b.protocol_count ||
      a.identity_count != b.identity_count || a.contact_settings.size() != b.contact_settings.size() ||
      a.pins.size() != b.pins.size()) {
    return false;
  }
  for (int i = 0; i < a.protocol_count; ++i) {
    if (strcmp(a.protocols[i], b.protocols[i]) != 0) return false;
  }
  // Just the entries in use are compared: 3 identities give 96 bytes, and none give a zero length,
  // which counts as equal.
  if (memcmp(a.identities, b.identities, 32 * size_t{a.identity_count}) != 0) return false;
  for (size_t i = 0; i < a.contact_settings.size(); ++i) {
    const auto& x = a.contact_settings[i];
    const auto& y = b.contact_settings[i];
    // The contact_count test has to come before the memcmp, which uses x's count for both sides.
    if (memcmp(x.uid, y.uid, 32) != 0 || x.mode != y.mode || x.contact_count != y.contact_count ||
        memcmp(x.contacts, y.contacts, 32 * size_t{x.contact_count}) != 0) {
      return false;
    }
  }
  // Pins are matched by position, as contact settings are, so a save and load that reordered them
  // would fail here.
  for (size_t i = 0; i < a.pins.size(); ++i) {
    const auto& x = a.pins[i];
    const auto& y = b.pins[i];
    if (memcmp(x.luid, y.luid, 32) != 0 || memcmp(x.ruid, y.ruid, 32) != 0 ||
        memcmp(x.rhid, y.rhid, 32) != 0 || x.policy != y.policy || x.priority != y.priority) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_fuzz::quiet_core_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The load below is handed no bytes, just the core, so the input has to be in place under
  // kVelkAppDbFile first.
  velk_fuzz::stored_file file(kVelkAppDbFile, data, size);
  auto core = velk_fuzz::idle_core();
  // A refused file or an empty table skips the round trip and goes straight to the reset.
  if (velk_app_db_load(core.get()) == 0 && velk_app_perm_count(core.get()) > 0) {
    for (const auto& record : velk_app_perms()) check_limits(*record);
    (void)velk_apps_collect_pins(core.get());
    const auto before = snapshot();
    check(velk_app_db_save(core.get()) == 0, "a loaded table can be saved");
    // This load runs while the table still holds the first load's records. If it appended instead
    // of replacing, 2 records would become 4 and the size check below would fail.
    check(velk_app_db_load(core.get()) == 0, "a saved table loads");
    const auto after = snapshot();
    // Equal sizes must be established before the loop, which indexes after by before's size.
    check(after.size() == before.size(), "every record written reads back");
    for (size_t i = 0; i < before.size(); ++i) check(same(before[i], after[i]), "a record reads back unchanged");
  }
  // The table is reached without a core, so it outlives this run's core; without the reset, on the
  // failed path too, records could carry over into the next input.
  velk_app_perms_reset();
  return 0;
}
