// The document store's JSON form, from both ends. The first byte picks the
// input: JSON text (even) or a CBOR item (odd). Whatever converts must reach a
// fixed point after one more round: JSON text of the value, read back and
// written again, gives the same text and the same value.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "velk/cbor/codec.h"
#include "velk/document/json_form.h"

using velk_fuzz::check;
namespace doc = velk::document;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk_fuzz::input_reader in(data, size);
  const bool from_cbor = in.byte() & 1;
  auto body = in.rest();

  velk::cbor::Value value;
  if (from_cbor) {
    auto decoded = velk::cbor::decode(body);
    if (!decoded) return 0;
    value = std::move(*decoded);
  } else {
    auto parsed = doc::json_string_to_cbor(in.text(body));
    if (!parsed) return 0;
    value = std::move(*parsed);
  }

  auto text = doc::cbor_to_json_string(value);
  if (!text) {
    check(from_cbor, "a value read from JSON converts back to JSON");
    return 0;
  }
  auto again = doc::json_string_to_cbor(*text);
  check(again.ok(), "the JSON form the store writes reads back");
  auto text2 = doc::cbor_to_json_string(*again);
  check(text2.ok() && *text2 == *text, "JSON text is stable over a round trip");
  auto third = doc::json_string_to_cbor(*text2);
  check(third.ok() && *third == *again, "the value is stable over a round trip");
  if (!from_cbor) check(*again == value, "JSON read, written and read again is unchanged");
  return 0;
}
