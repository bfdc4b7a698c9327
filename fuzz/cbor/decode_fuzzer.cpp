// Decoder, item_length and cursor walk over arbitrary bytes. Besides crashes
// and sanitizer reports it checks that the three agree, and that a decoded
// value survives encoding and canonicalisation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velk/cbor/canonical.h"
#include "velk/cbor/codec.h"
#include "velk/cbor/reader.h"

namespace {

using namespace velk::cbor;

void check(bool ok) {
  if (!ok) std::abort();
}

// Walks every item with the cursor (strings, containers and tags entered);
// returns false on the first read failure.
bool walk(Cursor& c) {
  while (!c.at_end()) {
    auto h = c.head();
    if (!h) return false;
    if (h->major == Major::Array || h->major == Major::Map || h->major == Major::Tag) {
      auto inner = c.enter();
      if (!inner || !walk(*inner)) return false;
    } else if (h->major == Major::Bytes || h->major == Major::Text) {
      std::string s;
      if (!c.append_string(s)) return false;
    } else if (h->major == Major::Unsigned || h->major == Major::Negative) {
      if (!c.integer()) return false;
    }
    if (!c.skip()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto length = item_length(in);
  Cursor top(in);
  const bool walked = walk(top);
  // The cursor and item_length read the same grammar with the same bound.
  check(walked == static_cast<bool>(length));
  if (walked) check(top.position() == *length);

  auto value = decode(in);
  if (!value) return 0;
  check(static_cast<bool>(length));  // the decoder is the stricter reader

  auto bytes = encode(*value);
  check(static_cast<bool>(bytes));
  auto again = decode(*bytes);
  check(again && *again == *value);

  auto canonical = to_canonical_cbor(*value);
  if (!canonical) return 0;  // only an oversized value is refused
  auto reread = decode(*canonical);
  check(static_cast<bool>(reread));
  auto twice = to_canonical_cbor(*reread);
  check(twice && *twice == *canonical);
  return 0;
}
