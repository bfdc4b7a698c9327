// The sync wire records (document.discover / pull / find replies) as the
// puller reads them. A list that decodes encodes to a value that decodes to
// the same list (every wire value survives); a refused list says why.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "velk/cbor/codec.h"
#include "velk/sdk/sync/sync_items.h"

using velk_fuzz::check;
namespace wire = velk::sdk::sync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = velk::cbor::decode({data, size});
  if (!value) return 0;
  auto items = wire::decode_sync_items(*value);
  if (!items) {
    check(!items.error().empty(), "a refused list says why");
    return 0;
  }
  auto written = wire::encode_sync_items(*items);
  auto again = wire::decode_sync_items(written);
  check(again.ok(), "what the sync server writes the puller reads");
  check(*again == *items, "a list survives its own wire form");
  return 0;
}
