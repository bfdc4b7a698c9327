// Readable gtest failure output for the values the editing tests compare.
#pragma once

#include <ostream>

#include "velk/cbor/value.h"
#include "velk/document/editing/filter.h"
#include "velk/document/editing/update.h"
#include "velk/document/errors.h"

namespace velk::cbor {
inline void PrintTo(const Value& v, std::ostream* os) { *os << diagnostic(v); }
}  // namespace velk::cbor

namespace velk::document {
inline void PrintTo(const ValidationError& e, std::ostream* os) { *os << "{" << e.path << ": " << e.message << "}"; }
inline void PrintTo(const FieldChange& c, std::ostream* os) { *os << "(" << c.path << ", " << change_kind_name(c.kind) << ")"; }
inline void PrintTo(const PositionalMatch& m, std::ostream* os) { *os << "(" << m.path << ", " << m.index << ")"; }
}  // namespace velk::document
