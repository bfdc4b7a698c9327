// Reads of the rendered identity table and of temporal history tables. They
// never write and never call the core; database trouble reads as empty.
#include <algorithm>

#include "velk/dashboard/device_standing.h"
#include "velk/dashboard/identity_views.h"
#include "velk/dashboard/operations.h"
#include "velk/document/json_form.h"
#include "velk/document/render_sqlite/rendered_tables.h"

namespace velk::dashboard {

namespace {

// Answers with one item for each row that parses, newest first. The time that identity_list_item
// returns beside each view serves only as the sort key and is dropped before the reply.
void identity_list_body(const DashboardContext& ctx, const cbor::Value&, const sdk::Reply& reply) {
  std::vector<std::pair<Bytes, std::string>> rows;
  {
    // The lock lasts only for this block, so the core call and the parsing below run without
    // holding the rendered database.
    auto guard = ctx.rendered->lock();
    rows = row_json(guard.db(), "identity");
  }
  // An identity this device was removed from is marked, so the page says so.
  std::map<std::string, std::string> removed;
  // When the core call fails, the map stays empty and the list is still answered, with no identity
  // marked as removed.
  if (auto list = core_call(*ctx.services, "identity.list", cbor::Value::array())) {
    removed = identities_removed_here(list.value(), ctx.rendered, ctx.services->store.get());
  }
  std::vector<std::pair<std::int64_t, cbor::Value>> items;
  for (const auto& [hash, content] : rows) {
    auto item = identity_list_item(hash, content);
    if (!item) continue;
    // The map is keyed by hex text while a row carries raw bytes, so the hash is encoded for the
    // lookup. The key is set only on a match; other items have no "removed" entry at all.
    if (removed.contains(hex_encode(hash))) cbor_map_set(item->second, "removed", cbor::Value::boolean(true));
    items.push_back(std::move(*item));
  }
  // Descending by time: 5, 0, 9 becomes 9, 5, 0. A document without a usable time counts as 0, and
  // the stable sort keeps such ties in the order the rows were read.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  cbor::Array out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(std::move(item.second));
  reply.ok(cbor::Value::array(std::move(out)));
}

// One not-found answer covers both an identity with no content and content that does not parse as
// JSON.
void identity_get_body(const DashboardContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  if (!args.is_array()) return reply.error(kBadRequest, kArgsMustBeArray);
  auto uid = arg_bytes(args, 0, "uid");
  if (!uid) return reply.error(kBadRequest, uid.error());
  auto content = read_identity_content(ctx.rendered, uid.value());
  std::optional<cbor::Value> document;
  if (content) document = json_text_to_cbor(*content);
  if (!document) return reply.error(kNotFound, "Identity not found");
  reply.ok(identity_view(uid.value(), *document));
}

void schema_temporal_body(const DashboardContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  if (!args.is_array()) return reply.error(kBadRequest, kArgsMustBeArray);
  auto table = arg_string(args, 0, "table");
  if (!table) return reply.error(kBadRequest, table.error());
  auto doc_hash = arg_bytes(args, 1, "docHash");
  if (!doc_hash) return reply.error(kBadRequest, doc_hash.error());
  // The table name comes from the caller, and SQL cannot bind an identifier as a parameter, so it
  // goes through quoted_table first.
  auto rows = read_temporal(ctx.rendered, document::rendered::quoted_table(table.value()), doc_hash.value());
  cbor::Array out;
  // A failed read becomes an empty list here, so the page gets an empty array and not an error.
  for (auto& row : rows.value_or(std::vector<TemporalRow>{})) {
    auto item = document::json_string_to_cbor(row.row);
    // A row that does not parse is left out; the rows after it are still answered.
    if (!item) continue;
    cbor::Value value = std::move(item).value();
    // Only a map can take the two extra keys. Any other JSON value is passed on as it stands,
    // without its removal data.
    if (value.is_map()) {
      if (row.removed_at) cbor_map_set(value, "removedAt", cbor::Value::integer(*row.removed_at));
      if (row.removed_by) cbor_map_set(value, "removedBy", cbor::Value::bytes(std::move(*row.removed_by)));
    }
    out.push_back(std::move(value));
  }
  reply.ok(cbor::Value::array(std::move(out)));
}

}  // namespace

void register_schema_temporal(sdk::RpcServer& server, const SharedContext& ctx) {
  register_task(server, "schema.temporal", ctx, schema_temporal_body);
}
void register_identity_get(sdk::RpcServer& server, const SharedContext& ctx) {
  register_task(server, "identity.get", ctx, identity_get_body);
}
void register_identity_list(sdk::RpcServer& server, const SharedContext& ctx) {
  register_task(server, "identity.list", ctx, identity_list_body);
}

}  // namespace velk::dashboard
