// The DHT's bencode reader. It accepts only canonical input, so a value it
// accepts must write back to exactly the input, and must respect the nesting
// and item bounds it promises.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "velk/core/dht/bencode.h"

using velk_fuzz::check;

namespace {

struct shape {
  int depth = 0;
  size_t items = 0;
};

// Written by hand rather than with velk_bwriter: its integer() cannot express
// every magnitude the reader accepts, and the check must not share code with
// what it checks.
void write(const velk_bvalue& v, std::string& out, int depth, shape& s) {
  s.items++;
  if (depth > s.depth) s.depth = depth;
  switch (v.type) {
    case velk_bvalue::kind::integer:
      check(!(v.negative && v.magnitude == 0), "no negative zero");
      out += 'i';
      if (v.negative) out += '-';
      out += std::to_string(v.magnitude);
      out += 'e';
      break;
    case velk_bvalue::kind::bytes:
      out += std::to_string(v.bytes.size());
      out += ':';
      out.append(v.bytes);
      break;
    case velk_bvalue::kind::list:
      out += 'l';
      for (const auto& item : v.items) write(item, out, depth + 1, s);
      out += 'e';
      break;
    case velk_bvalue::kind::dict:
      out += 'd';
      for (size_t i = 0; i < v.entries.size(); ++i) {
        const auto& [key, value] = v.entries[i];
        if (i > 0) check(v.entries[i - 1].first < key, "dictionary keys strictly ascending");
        check(v.find(key) == &value, "lookup finds each key's own value");
        out += std::to_string(key.size());
        out += ':';
        out.append(key);
        write(value, out, depth + 1, s);
      }
      out += 'e';
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = velk_bdecode({data, size});
  if (!value) return 0;
  std::string out;
  shape s;
  write(*value, out, 0, s);
  check(out == std::string(reinterpret_cast<const char*>(data), size),
        "an accepted value writes back to the input");
  check(s.depth < kBencodeMaxDepth + 1, "nesting within its bound");
  check(s.items <= kBencodeMaxItems, "item count within its bound");
  return 0;
}
