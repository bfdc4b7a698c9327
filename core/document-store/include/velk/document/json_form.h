// The JSON form of CBOR values: byte strings as {"__buf": hex}, maps as
// objects (text keys only, sorted, last duplicate wins), tags refused.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/errors.h"

namespace velk::document {

// The key of the byte-string object.
inline constexpr const char* kBufKey = "__buf";

Result<nlohmann::json, JsonConvError> cbor_to_json(const cbor::Value& value);
Result<cbor::Value, JsonConvError> json_to_cbor(const nlohmann::json& value);

// Compact text: no white space, keys ascending, doubles always with a
// fraction or exponent.
Result<std::string, JsonConvError> cbor_to_json_string(const cbor::Value& value);
Result<cbor::Value, JsonConvError> json_string_to_cbor(std::string_view text);

}  // namespace velk::document
