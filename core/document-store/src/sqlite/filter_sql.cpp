/*
 * Turns a list of filter predicates into the text of a WHERE condition plus the parameters its
 * placeholders take. Names go into the SQL text itself, so filter_where_clause checks them first,
 * while values travel as parameters. predicate_sql builds one comparison, and the In case reuses
 * it for both its left side and its values. The pieces are joined with AND, and their parameters
 * are appended in the same order, since each plain ? is matched by position.
 */
#include "velk/document/sqlite/filter_sql.h"

#include <fmt/format.h>

namespace velk::document::sqlite {
namespace {

constexpr const char* kNever = "0";

// These three name columns of _ds_documents, not document fields.
bool is_column(std::string_view field) {
  return field == "hash" || field == "luid" || field == "prev_edit";
}

// Names are written into a quoted JSON path inside an SQL literal; these
// characters could end the literal or change what the path reaches.
bool safe_name(std::string_view name) {
  // The unsigned cast matters where char is signed: the bytes of a non-ASCII UTF-8 name would be
  // negative there and fail the 0x20 test. A dot passes, so "a.b" reaches into a nested object.
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '\'' || c == '"' || c == '[' || c == ']' || c == '\\') {
      return false;
    }
  }
  return true;
}

}  // namespace

// The field is pasted in unchecked, so it must have passed safe_name. A missing parameter goes
// with the text "0", which has no placeholder.
std::pair<std::string, std::optional<SqlParam>> predicate_sql(std::string_view field,
                                                              const cbor::Value& value) {
  if (is_column(field)) {
    if (!value.is_bytes()) return {std::string(kNever), std::nullopt};
    return {fmt::format("{} = ?", field), SqlParam(value.as_bytes())};
  }
  switch (value.kind()) {
    case cbor::Value::Kind::Integer: {
      // The low 64 bits, read as signed.
      const auto low = static_cast<std::uint64_t>(value.as_integer());
      return {fmt::format("json_extract(doc, '$.{}') = ?", field),
              SqlParam(static_cast<std::int64_t>(low))};
    }
    case cbor::Value::Kind::Bytes:
      return {fmt::format("json_extract(doc, '$.{}.__buf') = ?", field),
              SqlParam(hex_encode(value.as_bytes()))};
    case cbor::Value::Kind::Text:
      return {fmt::format("json_extract(doc, '$.{}') = ?", field), SqlParam(value.as_text())};
    case cbor::Value::Kind::Bool:
      // JSON true and false read back as 1 and 0.
      return {fmt::format("json_extract(doc, '$.{}') = ?", field),
              SqlParam(std::int64_t{value.as_bool() ? 1 : 0})};
    default:
      return {std::string(kNever), std::nullopt};
  }
}

Result<WhereClause, std::string> filter_where_clause(const std::vector<FilterPredicate>& filter) {
  WhereClause out;
  bool first = true;
  for (const FilterPredicate& p : filter) {
    if (!safe_name(p.path)) return err(fmt::format("unsafe field name in filter: {}", p.path));
    if (p.kind == FilterPredicate::Kind::HasKey && !safe_name(p.key)) {
      return err(fmt::format("unsafe key in filter: {}", p.key));
    }
    std::string piece;
    switch (p.kind) {
      case FilterPredicate::Kind::Eq: {
        auto [text, param] = predicate_sql(p.path, p.value);
        piece = std::move(text);
        if (param) out.params.push_back(std::move(*param));
        break;
      }
      case FilterPredicate::Kind::IsNull:
        // json_extract gives SQL NULL for a missing path and for a JSON null alike, so both match
        // here, and HasKey below counts a key holding null as absent.
        piece = is_column(p.path) ? fmt::format("{} IS NULL", p.path)
                                  : fmt::format("json_extract(doc, '$.{}') IS NULL", p.path);
        break;
      case FilterPredicate::Kind::HasKey:
        piece = fmt::format("json_extract(doc, '$.{}.{}') IS NOT NULL", p.path, p.key);
        break;
      case FilterPredicate::Kind::In: {
        constexpr std::string_view kEq = " = ?";
        // The first value decides the left side: for "json_extract(doc, '$.age') = ?" and three
        // values, the last four characters are cut and the piece ends in " IN (?,?,?)". An empty
        // list matches nothing.
        const std::string text =
            p.values.empty() ? std::string(kNever) : predicate_sql(p.path, p.values.front()).first;
        if (!std::string_view(text).ends_with(kEq)) {
          piece = text;  // the never-true "0"
          break;
        }
        const std::string_view left = std::string_view(text).substr(0, text.size() - kEq.size());
        std::string marks;
        for (std::size_t i = 0; i < p.values.size(); ++i) marks += i == 0 ? "?" : ",?";
        piece = fmt::format("{} IN ({})", left, marks);
        // A value the first one's form cannot express binds NULL, which
        // equals nothing.
        for (const cbor::Value& v : p.values) {
          auto param = predicate_sql(p.path, v).second;
          // Exactly one parameter is pushed per mark, or the parameters of later predicates would
          // shift.
          out.params.push_back(param ? std::move(*param) : SqlParam{});
        }
        break;
      }
    }
    if (!first) out.sql += " AND ";
    out.sql += piece;
    first = false;
  }
  // An empty filter returns empty sql and no parameters.
  return out;
}

}  // namespace velk::document::sqlite
