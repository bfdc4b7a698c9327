// velk_requests.db as the core reads it at start-up. Requests read must name
// a known direction, kind and status, stay within the waiting bounds, and
// what the core writes back must read back to the same requests and
// declined keys.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "stored_file.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/identity_format.h"
#include "velk/core/identity/request_store.h"

using velk_fuzz::check;

namespace {

// The ids and the remote key are fixed 32-byte arrays and need memcmp, since == on arrays would
// compare addresses. The timestamps must match too, so a save may not touch updated.
bool same(const velk_request& a, const velk_request& b) {
  return a.direction == b.direction && a.kind == b.kind && a.status == b.status &&
         memcmp(a.luid, b.luid, 32) == 0 && memcmp(a.ruid, b.ruid, 32) == 0 &&
         memcmp(a.remote_public_key, b.remote_public_key, 32) == 0 && a.cert == b.cert &&
         a.meta == b.meta && a.created == b.created && a.updated == b.updated && a.address == b.address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk_fuzz::stored_file file(velk_request_format::kFileName, data, size);
  // Both request tables are given a pointer to ids, so it is declared before them and destroyed
  // after them.
  velk_identity_db ids(velk_fuzz::quiet_store_env());
  velk_request_db db(&ids, nullptr);
  const int read = velk_request_db_load(&db);
  // The sign is tested before the cast, which would turn -1 into a huge size_t. A file that yields
  // nothing must therefore give 0 and an empty list.
  check(read >= 0 && static_cast<size_t>(read) == db.list.size(), "the count is what was read");
  // The two calls at the end of the loop are made just to run them on whatever was read, so their
  // results are dropped; the constant passed to the first keeps a run repeatable.
  for (const velk_request& r : db.list) {
    check(r.direction == kVelkRequestIncoming || r.direction == kVelkRequestOutgoing,
          "a request read has a known direction");
    check(r.kind == kVelkRequestContact || r.kind == kVelkRequestJoin, "a request read has a known kind");
    check(r.status == kVelkRequestPending || r.status == kVelkRequestDeclined,
          "a request read has a known status");
    (void)velk_request_decide(r, 1700000000);
    (void)velk_meta_is_join_identity(r.meta.data(), r.meta.size());
  }
  size_t waiting = 0;
  for (const velk_request& r : db.list) {
    // Incoming and pending must both hold: two incoming pending requests, one outgoing pending and
    // one incoming declined count as 2.
    waiting += r.direction == kVelkRequestIncoming && r.status == kVelkRequestPending ? 1 : 0;
  }
  check(waiting <= kVelkWaitingTotal, "no more requests wait than the bound");
  check(db.declined_keys.size() <= kVelkMaxDeclinedKeys, "no more keys are declined than the bound");
  // The round trip needs at least one request and a table that may be saved; otherwise the second
  // load would not be reading what this one wrote.
  if (read > 0 && !db.save_blocked) {
    velk_request_db_save(&db);
    velk_request_db again(&ids, nullptr);
    velk_request_db_load(&again);
    // The sizes must match before the loop below, which advances it once per request in db.list
    // without testing for the end. Order has to survive as well, since requests are paired by
    // position.
    check(again.list.size() == db.list.size(), "every request written reads back");
    auto it = again.list.begin();
    for (const velk_request& r : db.list) check(same(r, *it++), "a request reads back unchanged");
    check(again.declined_keys == db.declined_keys, "the declined keys read back unchanged");
  }
  return 0;
}
