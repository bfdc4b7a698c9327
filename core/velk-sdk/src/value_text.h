// How decoding errors describe a value they did not expect:
// "invalid type: {what was met}, expected {what was needed}".
#pragma once

#include <string>

#include "velk/cbor/value.h"

namespace velk::sdk {

// "boolean `true`", "integer `5`", "large integer", "floating point `1.5`",
// "string \"x\"", "byte array", "null", "sequence", "map"; a tag is
// described by its inner value.
std::string unexpected_text(const cbor::Value& v);

inline std::string invalid_type(const cbor::Value& v, const char* expected) {
  return "invalid type: " + unexpected_text(v) + ", expected " + expected;
}

}  // namespace velk::sdk
