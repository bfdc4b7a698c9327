// The schema validator with a fixed set of schemas, shaped as the store's
// type schema translation writes them (schemas come from the app itself;
// the documents checked against them come from peers). The first byte picks
// the instance's form: even, JSON text; odd, a CBOR document taken to its
// JSON form as the store does. An instance that validates must hold every
// limit its schema names.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "velk/cbor/codec.h"
#include "velk/document/json_form.h"
#include "velk/document/json_schema.h"

using velk_fuzz::check;
using nlohmann::json;
namespace doc = velk::document;

namespace {

constexpr const char* kNoteSchema = R"({
  "type": "object",
  "properties": {
    "title": {"type": "string", "minLength": 1, "maxLength": 8, "pattern": "^[a-z0-9 -]*$"},
    "uid": {"type": "object", "binaryType": true, "binaryLength": 4},
    "count": {"type": "integer", "minimum": 0, "maximum": 100},
    "tags": {"type": "array", "items": {"type": "string", "enum": ["red", "green"]}},
    "meta": {"type": "object", "properties": {"flag": {"type": "boolean"}},
             "required": ["flag"], "additionalProperties": false}
  },
  "required": ["title", "count"],
  "additionalProperties": true
})";

constexpr const char* kOpenSchema = R"({"type": "object", "additionalProperties": true})";

const std::vector<std::shared_ptr<const doc::JsonSchema>>& fixed_schemas() {
  static const auto schemas = [] {
    std::vector<std::shared_ptr<const doc::JsonSchema>> out;
    for (const char* text : {kNoteSchema, kOpenSchema}) {
      auto compiled = doc::JsonSchema::compile(json::parse(text));
      check(compiled.ok(), "the fixed schemas compile");
      out.push_back(*compiled);
    }
    return out;
  }();
  return schemas;
}

size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

// The limits of kNoteSchema, checked by hand on an instance it accepted.
void check_note_limits(const json& v) {
  check(v.is_object(), "a valid note is an object");
  const json& title = v.at("title");
  check(title.is_string(), "title is a text");
  const auto length = code_points(title.get<std::string>());
  check(length >= 1 && length <= 8, "title within its length limits");
  for (char c : title.get<std::string>()) {
    check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-',
          "title matches its pattern");
  }
  const json& count = v.at("count");
  check(count.is_number_integer() ||
            (count.is_number_float() && std::trunc(count.get<double>()) == count.get<double>()),
        "count is an integer");
  check(count.get<double>() >= 0 && count.get<double>() <= 100, "count within its range");
  if (v.contains("uid")) {
    std::size_t bytes = 0;
    check(doc::is_json_buffer(v.at("uid"), &bytes) && bytes == 4, "uid is a 4-byte buffer");
  }
  if (v.contains("tags")) {
    check(v.at("tags").is_array(), "tags is an array");
    for (const json& tag : v.at("tags")) check(tag == "red" || tag == "green", "tags from the enum");
  }
  if (v.contains("meta")) {
    const json& meta = v.at("meta");
    check(meta.is_object() && meta.size() == 1 && meta.contains("flag") &&
              meta.at("flag").is_boolean(),
          "meta holds exactly its boolean flag");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk_fuzz::input_reader in(data, size);
  const bool from_cbor = in.byte() & 1;
  json parsed;
  if (from_cbor) {
    auto value = velk::cbor::decode(in.rest());
    if (!value) return 0;
    auto form = doc::cbor_to_json(*value);
    if (!form) return 0;
    parsed = std::move(*form);
  } else {
    parsed = json::parse(in.text(in.rest()), nullptr, false);
    if (parsed.is_discarded()) return 0;
  }

  const auto& schemas = fixed_schemas();
  for (size_t i = 0; i < schemas.size(); ++i) {
    auto errors = schemas[i]->validate(parsed);
    for (const auto& e : errors) check(!e.message.empty(), "every error has a message");
    if (i == 0 && errors.empty()) check_note_limits(parsed);
    if (i == 1) check(errors.empty() == parsed.is_object(), "any object passes the open schema");
  }
  return 0;
}
