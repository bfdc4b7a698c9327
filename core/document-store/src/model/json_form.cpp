/*
 * Converts between CBOR values and JSON, as trees and as strings. The string functions wrap the
 * tree functions: json_string_to_cbor parses and then calls json_to_cbor, and cbor_to_json_string
 * calls cbor_to_json and then dumps. JSON has no byte type, so bytes travel as an object whose
 * single key is kBufKey and whose value is hex text, and that shape is turned back into bytes on
 * the way in. Failures, including exceptions from parsing and dumping, are returned as
 * JsonConvError.
 */
#include "velk/document/json_form.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "velk/document/hex.h"

namespace velk::document {

namespace {

using nlohmann::json;

// Deeper JSON than any stored document can hold (CBOR input is bounded at
// 256 levels); refusing it keeps hostile text from exhausting the stack.
constexpr int kMaxJsonDepth = 512;

const char* kind_name(cbor::Value::Kind k) {
  switch (k) {
    case cbor::Value::Kind::Integer: return "Integer";
    case cbor::Value::Kind::Bytes: return "Bytes";
    case cbor::Value::Kind::Float: return "Float";
    case cbor::Value::Kind::Text: return "Text";
    case cbor::Value::Kind::Bool: return "Bool";
    case cbor::Value::Kind::Null: return "Null";
    case cbor::Value::Kind::Tag: return "Tag";
    case cbor::Value::Kind::Array: return "Array";
    case cbor::Value::Kind::Map: return "Map";
  }
  return "";
}

// cbor::Integer reaches beyond both 64-bit types, so the sign is tested first and the signed range
// second. The value -2^63 - 1 becomes the double -2^63, and converting that back gives a CBOR
// float, not an integer.
json integer_to_json(cbor::Integer v) {
  constexpr cbor::Integer kI64Min = static_cast<cbor::Integer>(INT64_MIN);
  if (v >= 0) return json(static_cast<std::uint64_t>(v));  // 0 .. 2^64-1, exact
  if (v >= kI64Min) return json(static_cast<std::int64_t>(v));
  return json(static_cast<double>(v));  // below -2^63: the nearest double
}

Result<Bytes, JsonConvError> decode_buf_hex(const std::string& text) {
  if (text.size() % 2 != 0) {
    return err(JsonConvError::invalid_buf_hex(fmt::format("odd length: {}", text.size())));
  }
  // Even positions set the high half of a byte and odd ones add the low half: "4f" stores 0x40 and
  // then 0x4F. Empty text gives empty bytes.
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    int d = hex_digit_value(text[i]);
    if (d < 0) {
      // The byte is shown as the character of the same code (Latin-1).
      auto b = static_cast<unsigned char>(text[i]);
      // Codes from 0x80 up are written as two UTF-8 bytes, which keeps the message valid UTF-8:
      // 0xE9 becomes 0xC3 0xA9.
      std::string shown = b < 0x80 ? std::string(1, static_cast<char>(b))
                                   : std::string{static_cast<char>(0xC0 | (b >> 6)),
                                                 static_cast<char>(0x80 | (b & 0x3F))};
      return err(JsonConvError::invalid_buf_hex(fmt::format("invalid char '{}'", shown)));
    }
    if (i % 2 == 0) {
      out[i / 2] = static_cast<std::uint8_t>(d << 4);
    } else {
      out[i / 2] |= static_cast<std::uint8_t>(d);
    }
  }
  return out;
}

Result<cbor::Value, JsonConvError> to_cbor(const json& j, int depth) {
  // The root has depth 0, so a value inside 512 containers still passes and one inside 513 is
  // refused.
  if (depth > kMaxJsonDepth) return err(JsonConvError::json("nesting too deep"));
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return cbor::Value::null();
    case json::value_t::boolean: return cbor::Value::boolean(j.get<bool>());
    // Unsigned and signed numbers are read separately because 2^64-1 does not fit a signed 64-bit
    // integer.
    case json::value_t::number_unsigned: return cbor::Value::integer(j.get<std::uint64_t>());
    case json::value_t::number_integer: return cbor::Value::integer(j.get<std::int64_t>());
    case json::value_t::number_float: return cbor::Value::floating(j.get<double>());
    case json::value_t::string: return cbor::Value::text(j.get<std::string>());
    case json::value_t::binary: {
      const auto& b = j.get_binary();
      return cbor::Value::bytes(Bytes(b.begin(), b.end()));
    }
    case json::value_t::array: {
      cbor::Array out;
      out.reserve(j.size());
      for (const auto& e : j) {
        auto v = to_cbor(e, depth + 1);
        if (!v) return v;
        out.push_back(std::move(v).value());
      }
      return cbor::Value::array(std::move(out));
    }
    case json::value_t::object: {
      // The object stands for bytes only if this key is alone and holds a string; with a second
      // key or a number as value it stays an ordinary map. Bad hex in the matching shape is an
      // error and does not fall back to a map.
      if (j.size() == 1 && j.begin().key() == kBufKey && j.begin()->is_string()) {
        auto bytes = decode_buf_hex(j.begin()->get_ref<const std::string&>());
        if (!bytes) return err(std::move(bytes).error());
        return cbor::Value::bytes(std::move(bytes).value());
      }
      cbor::Map out;
      out.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = to_cbor(it.value(), depth + 1);
        if (!v) return v;
        // Entries are added in the sorted key order that nlohmann::json keeps, not in the order of
        // the source text.
        out.emplace_back(cbor::Value::text(it.key()), std::move(v).value());
      }
      return cbor::Value::map(std::move(out));
    }
  }
  return cbor::Value::null();
}

// nlohmann's message reads "[json.exception.parse_error.N] parse error at
// line L, column C: <description>"; keep the description and the position.
std::string parse_failure_text(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  std::size_t line = 0, column = 0;
  auto at = what.find(" at line ");
  bool has_pos = at != std::string::npos &&
                 std::sscanf(what.c_str() + at, " at line %zu, column %zu", &line, &column) == 2;
  std::string description = what;
  if (has_pos) {
    // The search starts at the position, so a colon earlier in the message cannot cut the text in
    // the wrong place.
    auto colon = what.find(": ", at);
    if (colon != std::string::npos) description = what.substr(colon + 2);
    return fmt::format("{} at line {} column {}", description, line, column);
  }
  // With no position, only the bracketed prefix is removed; text without that prefix is returned
  // whole.
  auto bracket = what.find("] ");
  if (bracket != std::string::npos) description = what.substr(bracket + 2);
  return description;
}

}  // namespace

Result<nlohmann::json, JsonConvError> cbor_to_json(const cbor::Value& value) {
  switch (value.kind()) {
    case cbor::Value::Kind::Integer: return integer_to_json(value.as_integer());
    case cbor::Value::Kind::Bytes: return json::object({{kBufKey, hex_encode(value.as_bytes())}});
    case cbor::Value::Kind::Float: {
      double d = value.as_float();
      // JSON has no notation for NaN or infinity, so they become null and do not come back as
      // floats.
      return std::isfinite(d) ? json(d) : json(nullptr);
    }
    case cbor::Value::Kind::Text: return json(value.as_text());
    case cbor::Value::Kind::Bool: return json(value.as_bool());
    case cbor::Value::Kind::Null: return json(nullptr);
    case cbor::Value::Kind::Tag:
      // Errors from elements are returned at once, so one tag at any level fails the whole
      // conversion.
      return err(JsonConvError::unsupported(fmt::format("tag {}", value.as_tag().number())));
    case cbor::Value::Kind::Array: {
      json out = json::array();
      for (const auto& e : value.as_array()) {
        auto j = cbor_to_json(e);
        if (!j) return j;
        out.push_back(std::move(j).value());
      }
      return out;
    }
    case cbor::Value::Kind::Map: {
      json out = json::object();
      for (const auto& [k, v] : value.as_map()) {
        if (!k.is_text()) {
          return err(JsonConvError::non_text_key(
              fmt::format("{}({})", kind_name(k.kind()), cbor::diagnostic(k))));
        }
        auto j = cbor_to_json(v);
        if (!j) return j;
        out[k.as_text()] = std::move(j).value();  // a later duplicate wins
      }
      return out;
    }
  }
  return json(nullptr);
}

Result<cbor::Value, JsonConvError> json_to_cbor(const nlohmann::json& value) {
  return to_cbor(value, 0);
}

Result<std::string, JsonConvError> cbor_to_json_string(const cbor::Value& value) {
  auto j = cbor_to_json(value);
  if (!j) return err(std::move(j).error());
  try {
    return j->dump();
  } catch (const nlohmann::json::exception& e) {
    return err(JsonConvError::json(e.what()));  // text that is not UTF-8
  }
}

Result<cbor::Value, JsonConvError> json_string_to_cbor(std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return err(JsonConvError::json(parse_failure_text(e)));
  } catch (const nlohmann::json::exception& e) {
    return err(JsonConvError::json(e.what()));
  }
  return json_to_cbor(parsed);
}

}  // namespace velk::document
