// The short text-value helper the backend tests build requests and
// expectations with, defined once so every test file can share it.
#pragma once

#include "velk/cbor/value.h"

namespace velk::dashboard::testing {

inline cbor::Value t(const char* s) { return cbor::Value::text(s); }

}  // namespace velk::dashboard::testing
