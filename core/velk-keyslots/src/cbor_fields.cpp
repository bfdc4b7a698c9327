/*
 * Reads CBOR items for the vault's record parsers and turns each failure into text. Cursors come
 * in by const reference and are copied before they move, so a read leaves the caller's position
 * alone. Maps and arrays share one loop, walk(), whose step callbacks advance the cursor past what
 * they handled. The typed readers strip tags, check the major type in the item's head, and only
 * then take the value.
 */
#include "cbor_fields.h"

#include <fmt/format.h>

#include "velk/keyslots/keyslots_format.h"

namespace velk::keyslots::detail {

using cbor::Major;

std::string reader_fault(const cbor::ReadError& e) { return e.message(); }

// Loops because tags can nest: a tag around a tag around 5 yields the cursor at 5. An untagged
// item comes back at the same position.
Result<Cursor, Fault> untag(const Cursor& at) {
  Cursor c = at;
  for (;;) {
    auto h = c.head();
    if (!h) return err(reader_fault(h.error()));
    if (h->major != Major::Tag) return c;
    auto inner = c.enter();
    if (!inner) return err(reader_fault(inner.error()));
    c = *inner;
  }
}

std::string describe(const Cursor& at) {
  auto h = at.head();
  if (!h) return "end of data";
  switch (h->major) {
    case Major::Unsigned: return fmt::format("integer `{}`", h->arg);
    case Major::Negative:
      // CBOR stores a negative number as -1 - arg, so arg 4 is printed as -5. For the largest arg,
      // arg + 1 would wrap to 0, hence the fixed text.
      return h->arg == UINT64_MAX ? std::string("integer `-18446744073709551616`")
                                  : fmt::format("integer `-{}`", h->arg + 1);
    case Major::Bytes: return "byte array";
    case Major::Text: return "string";
    case Major::Array: return "sequence";
    case Major::Map: return "map";
    case Major::Tag: return "tag";
    case Major::Simple:
      if (h->info == cbor::kSimpleFalse) return "boolean `false`";
      if (h->info == cbor::kSimpleTrue) return "boolean `true`";
      if (h->info == cbor::kSimpleNull) return "null";
      // Floats share the major type of the simple values; the 2-, 4- and 8-byte widths mark them.
      if (h->info >= cbor::kInfo2 && h->info <= cbor::kInfo8) {
        auto f = at.floating();
        return f ? fmt::format("floating point `{}`", *f) : std::string("floating point");
      }
      return "simple value";
  }
  return "item";
}

std::string invalid_type(const Cursor& at, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(at), expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

Result<void, Fault> first_time(bool& seen, std::string_view name) {
  if (seen) return err(duplicate_field(name));
  seen = true;
  return {};
}

namespace {

// Walks the elements of the container at `at`, which must be of `major`.
Result<void, Fault> walk(const Cursor& at, Major major, std::string_view expected,
                         const std::function<Result<void, Fault>(Cursor&)>& step) {
  // Tags are removed before the type check, so a tagged map is still accepted as a map.
  auto c = untag(at);
  if (!c) return err(c.error());
  auto h = c->head();
  if (!h) return err(reader_fault(h.error()));
  if (h->major != major) return err(invalid_type(*c, expected));
  auto inner = c->enter();
  if (!inner) return err(reader_fault(inner.error()));
  Cursor it = *inner;
  while (!it.at_end()) {
    // Each step must move `it` forward, otherwise the loop would not end.
    if (auto r = step(it); !r) return r;
  }
  // A container cut short shows here: at_end() stops at the end of input.
  Cursor whole = *c;
  // By now the callbacks have run for the entries that were present, so what they gathered counts
  // only if the walk as a whole succeeds.
  if (auto s = whole.skip(); !s) return err(reader_fault(s.error()));
  return {};
}

}  // namespace

Result<void, Fault> for_each_entry(
    const Cursor& at,
    const std::function<Result<void, Fault>(std::string_view, const Cursor&)>& entry) {
  return walk(at, Major::Map, "map", [&](Cursor& it) -> Result<void, Fault> {
    // Only the copy steps inside the tags; `it` stays in front of the whole key so that the skip
    // below passes tags and key together.
    auto key_at = untag(it);
    if (!key_at) return err(key_at.error());
    auto kh = key_at->head();
    if (!kh) return err(reader_fault(kh.error()));
    // The length is checked from the head, before the key's content is read. For a definite
    // string, arg is its byte count.
    if ((kh->major != Major::Text && kh->major != Major::Bytes) || kh->indefinite ||
        kh->arg > format::kMaxKeySize) {
      return err(invalid_type(*key_at, "str or bytes"));
    }
    auto key = key_at->definite_string();
    if (!key) return err(reader_fault(key.error()));
    // Borrows the key's bytes, and treats text and byte-string keys alike: either form of the same
    // bytes matches the same field name.
    std::string_view name(reinterpret_cast<const char*>(key->data()), key->size());
    if (auto s = it.skip(); !s) return err(reader_fault(s.error()));
    // Reached when the map closes or the input ends right after a key; without this check the
    // callback would be given a value that is not there.
    if (it.at_end()) {
      return err(reader_fault({cbor::ReadError::Kind::Syntax, it.position(), "map key without a value"}));
    }
    if (auto r = entry(name, it); !r) return r;
    // The callback saw the cursor as const, so it still stands at the value, read or not.
    if (auto s = it.skip(); !s) return err(reader_fault(s.error()));
    return {};
  });
}

Result<void, Fault> for_each_element(const Cursor& at,
                                     const std::function<Result<void, Fault>(const Cursor&)>& element) {
  return walk(at, Major::Array, "array", [&](Cursor& it) -> Result<void, Fault> {
    if (auto r = element(it); !r) return r;
    if (auto s = it.skip(); !s) return err(reader_fault(s.error()));
    return {};
  });
}

Result<uint32_t, Fault> read_u32(const Cursor& at) {
  auto c = untag(at);
  if (!c) return err(c.error());
  auto h = c->head();
  if (!h) return err(reader_fault(h.error()));
  // Negative integers get their own wording; other wrong types share the "invalid type" text.
  if (h->major == Major::Negative) return err(Fault("unexpected negative integer"));
  if (h->major != Major::Unsigned) return err(invalid_type(*c, "u32"));
  // 4294967295 still passes, 4294967296 is refused, so the cast below cannot lose bits.
  if (h->arg > UINT32_MAX) {
    return err(fmt::format("invalid value: integer `{}`, expected u32", h->arg));
  }
  return static_cast<uint32_t>(h->arg);
}

Result<std::string, Fault> read_text(const Cursor& at) {
  auto c = untag(at);
  if (!c) return err(c.error());
  auto h = c->head();
  if (!h) return err(reader_fault(h.error()));
  if (h->major != Major::Text) return err(invalid_type(*c, "a string"));
  std::string out;
  if (auto r = c->append_string(out); !r) return err(reader_fault(r.error()));
  return out;
}

Result<std::vector<std::byte>, Fault> read_bytes(const Cursor& at, BytesRules rules) {
  auto c = untag(at);
  if (!c) return err(c.error());
  auto h = c->head();
  if (!h) return err(reader_fault(h.error()));
  std::vector<std::byte> out;
  const std::string_view expected = rules.exact_size ? "a byte array" : "byte buffer";
  // A chunked string without allow_indefinite falls through to the "invalid type" fault at the
  // end.
  if (h->major == Major::Bytes && (!h->indefinite || rules.allow_indefinite)) {
    std::string joined;
    if (auto r = c->append_string(joined); !r) return err(reader_fault(r.error()));
    auto* p = reinterpret_cast<const std::byte*>(joined.data());
    out.assign(p, p + joined.size());
  } else if (h->major == Major::Array && rules.allow_int_array) {
    // The array [1, 255] gives two bytes, while 256 or -1 is a fault. Elements may carry tags. The
    // array itself may be of indefinite length even without allow_indefinite, which governs byte
    // strings only.
    auto r = for_each_element(*c, [&](const Cursor& e) -> Result<void, Fault> {
      auto v = untag(e);
      if (!v) return err(v.error());
      auto eh = v->head();
      if (!eh) return err(reader_fault(eh.error()));
      if (eh->major != Major::Unsigned) return err(invalid_type(*v, "u8"));
      if (eh->arg > 255) return err(fmt::format("invalid value: integer `{}`, expected u8", eh->arg));
      out.push_back(static_cast<std::byte>(eh->arg));
      return {};
    });
    if (!r) return err(r.error());
  } else {
    return err(invalid_type(*c, expected));
  }
  // Applies to both forms after decoding. With an exact size of 24, 23 bytes give "invalid length
  // 23, expected a byte array of length 24".
  if (rules.exact_size && out.size() != rules.exact_size) {
    return err(fmt::format("invalid length {}, expected a byte array of length {}", out.size(),
                           rules.exact_size));
  }
  return out;
}

}  // namespace velk::keyslots::detail
