// The update parser over a CBOR item (keys normalised as the store does). An
// update that parses must serialise to a document that encodes and parses
// back to an equal update; the change list between the raw and the
// normalised item is computed too (it walks both values side by side).
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "velk/cbor/codec.h"
#include "velk/document/editing/update.h"

using velk_fuzz::check;
namespace doc = velk::document;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = velk::cbor::decode({data, size});
  if (!decoded) return 0;
  auto normalized = doc::normalize_update_keys(*decoded);
  auto update = doc::parse_update(normalized);
  if (!update) return 0;
  auto written = update->to_cbor();
  auto reparsed = doc::parse_update(written);
  check(reparsed.ok(), "a parsed update's own document parses");
  check(*reparsed == *update, "a parsed update survives its own serialisation");
  auto bytes = velk::cbor::encode(written);
  check(bytes.ok(), "an update document encodes");
  for (const auto& change : doc::changed_paths(*decoded, normalized)) {
    (void)doc::change_kind_name(change.kind);
  }
  return 0;
}
