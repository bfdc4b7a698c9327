// The SQL form of a document filter: a where clause over the JSON text of
// `_ds_documents.doc`, with every value bound as a parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/editing/filter.h"
#include "velk/document/hex.h"

namespace velk::document::sqlite {

// One bound SQL value.
using SqlParam = std::variant<std::monostate, std::int64_t, std::string, Bytes>;

struct WhereClause {
  std::string sql;  // one anonymous "?" per parameter
  std::vector<SqlParam> params;
  bool operator==(const WhereClause&) const = default;
};

// The equality test of one field: the text and its parameter, or the
// never-true "0" and no parameter for a value that cannot be compared.
std::pair<std::string, std::optional<SqlParam>> predicate_sql(std::string_view field,
                                                              const cbor::Value& value);

// The pieces of all predicates joined by " AND "; empty for an empty filter.
// Field names and keys go into the SQL text, so one that could leave its
// quoted JSON path (a quote, bracket, backslash or control character) is
// refused with a text naming it.
Result<WhereClause, std::string> filter_where_clause(const std::vector<FilterPredicate>& filter);

}  // namespace velk::document::sqlite
