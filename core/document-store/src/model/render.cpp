#include "velk/document/render.h"

#include <algorithm>
#include <array>

#include "velk/document/json_form.h"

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

// A rendered.db page, and what a spilled value may leave unfilled of its
// last page; pages keep a few bytes of their own (an encrypted database
// more), hence the sixteenth on top of a spilled value.
constexpr std::uint64_t kPage = 4096;
// The cells at most this large stay on their b-tree page, which splits
// leave as little as half full.
constexpr std::uint64_t kOnPage = 1024;
// The columns and record header of a row besides its key, JSON text and
// adder (document hash, times, a remover's id, row id), and of an index entry
// besides its key.
constexpr std::uint64_t kRowColumns = 192;
constexpr std::uint64_t kIndexColumns = 64;

std::uint64_t cell_at_most(std::uint64_t payload) {
  return payload <= kOnPage ? 2 * payload : payload + payload / 16 + kPage;
}

std::uint64_t json_size(const cbor::Value& value) {
  // A value without a JSON form is not written: the renderer refuses it.
  auto text = cbor_to_json_string(value);
  return text ? text->size() : 0;
}

}  // namespace

std::uint64_t stored_bytes_at_most(const TemporalInsert& op) {
  const cbor::Value* key_entry = op.row.find("key");
  const std::uint64_t key = key_entry != nullptr ? json_size(*key_entry) : 4;
  const cbor::Value* adder = op.row.find("addedBy");
  const std::uint64_t added_by = adder != nullptr && adder->is_bytes() ? adder->as_bytes().size() : 0;
  const std::uint64_t row = json_size(op.row) + added_by;
  // The row itself; the index by (document, key, removal); those by
  // (document, addition) and (document, removal).
  return cell_at_most(row + key + kRowColumns) + cell_at_most(key + kIndexColumns) + 2 * cell_at_most(kIndexColumns);
}

std::uint64_t stored_bytes_at_most(const Upsert& op) {
  // Beside the text: the hash, the writer's, device's and parent's ids
  // (each as long as it is), the times, the record header and row id.
  constexpr std::uint64_t kDocColumns = 32 + 48;
  std::uint64_t ids = 0;
  for (const char* name : {"uid", "luid", "parent"}) {
    const cbor::Value* id = op.doc.get(name);
    if (id != nullptr && id->is_bytes()) ids += id->as_bytes().size();
  }
  // The row, and its entry in the index of hashes.
  return cell_at_most(json_size(op.doc.value()) + ids + kDocColumns) + cell_at_most(32 + kIndexColumns);
}

std::uint64_t stored_bytes_at_most(const TemporalArchive& op) {
  // The row's removal columns, and its entries in the indexes that hold
  // the removal: (document, key, removal) and (document, removal).
  return cell_at_most(kRowColumns) + cell_at_most(json_size(op.key) + kIndexColumns) + cell_at_most(kIndexColumns);
}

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
