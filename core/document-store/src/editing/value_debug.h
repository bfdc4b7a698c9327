// Diagnostic rendering of a CBOR value inside messages: its kind, then its
// content in parentheses (Bool(true), Text("a")); null renders as Null.
#pragma once

#include <string>

#include "velk/cbor/value.h"

namespace velk::document {

std::string value_debug(const cbor::Value& v);

}  // namespace velk::document
