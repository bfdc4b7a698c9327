#include "velk/document/render.h"

#include <algorithm>
#include <array>

namespace velk::document {

namespace {

// Entries that describe the log rather than the state; the flat form writes
// its own timestamps and luid instead.
constexpr std::array<std::string_view, 10> kNotFlat = {
    "_id", "root", "prev", "time", "luid", "_type", "signed", "update", "createdAt", "updatedAt"};

void append_time(cbor::Map& out, const TimestampName& name, std::string_view default_name,
                 std::uint64_t value) {
  if (name.kind == TimestampName::Kind::Omitted) return;
  std::string key = name.kind == TimestampName::Kind::Named ? name.name : std::string(default_name);
  out.emplace_back(cbor::Value::text(std::move(key)), cbor::Value::integer(value));
}

}  // namespace

Document render_flat(const Document& state, const TimestampName& created,
                     const TimestampName& updated, std::uint64_t update_time,
                     std::span<const std::uint8_t> local_uid) {
  std::uint64_t created_at = state.time().value_or(0);
  cbor::Map out;
  for (const auto& [key, value] : state.entries()) {
    if (key.is_text() &&
        std::find(kNotFlat.begin(), kNotFlat.end(), std::string_view(key.as_text())) != kNotFlat.end()) {
      continue;
    }
    out.emplace_back(key, value);
  }
  append_time(out, created, "createdAt", created_at);
  append_time(out, updated, "updatedAt", update_time);
  out.emplace_back(cbor::Value::text("luid"), cbor::Value::bytes(Bytes(local_uid.begin(), local_uid.end())));
  return Document::from_value(cbor::Value::map(std::move(out))).value();
}

std::optional<Hash> root_of(const RenderOp& op) {
  struct Visit {
    std::optional<Hash> operator()(const Upsert& o) const { return o.hash; }
    std::optional<Hash> operator()(const Delete& o) const { return o.hash; }
    std::optional<Hash> operator()(const TemporalArchive& o) const { return o.root; }
    std::optional<Hash> operator()(const EraseRendered& o) const { return o.root; }
    std::optional<Hash> operator()(const RewindHistory& o) const { return o.root; }
    std::optional<Hash> operator()(const TemporalInsert& o) const {
      const cbor::Value* doc = o.row.find("docHash");
      if (doc == nullptr || !doc->is_bytes()) return std::nullopt;
      return Hash::from_bytes(doc->as_bytes());
    }
  };
  return std::visit(Visit{}, op);
}

std::string sql_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('_');
    // A multi-byte UTF-8 character is one character: skip its continuation
    // bytes.
    while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80 && c >= 0xC0) {
      ++i;
    }
  }
  return out;
}

}  // namespace velk::document
