// "trash.list" and "trash.restore".
#include <algorithm>
#include <optional>
#include <utility>

#include "ds_endpoint_ops.h"
#include "velk/app_base/endpoint_args.h"
#include "velk/document/store_ops/edit.h"

namespace velk::app_base {

namespace {

// The first "limit" entry holding an integer from 0 up; read leniently.
std::optional<std::uint64_t> list_limit(const cbor::Value& args) {
  // The expected form is [{"limit": 2}]. Anything else, such as no arguments or a limit of -1,
  // means no limit and not an error.
  if (!args.is_array() || args.as_array().empty() || !args.as_array()[0].is_map()) return {};
  for (const auto& [key, value] : args.as_array()[0].as_map()) {
    if (key.is_text() && key.as_text() == "limit" && value.is_integer() && value.as_integer() >= 0) {
      return static_cast<std::uint64_t>(value.as_integer());
    }
  }
  return {};
}

cbor::Value list_item(const document::TrashEntry& entry) {
  cbor::Map item;
  item.emplace_back(cbor::Value::text("hash"), hash_bytes(entry.root));
  // An entry without a document type is listed with an empty string, so the key is always there.
  item.emplace_back(cbor::Value::text("type"), cbor::Value::text(entry.doc_type.value_or("")));
  item.emplace_back(cbor::Value::text("deletedAt"), cbor::Value::integer(entry.deleted_at));
  item.emplace_back(cbor::Value::text("deletedBy"), cbor::Value::bytes(entry.deleted_by));
  item.emplace_back(cbor::Value::text("content"), entry.doc.value());
  return cbor::Value::map(std::move(item));
}

}  // namespace

void trash_list(const EndpointContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  const auto limit = list_limit(args);
  auto trash = ctx.services->store->persistence->list_trash();
  if (!trash) return reply_store_error(reply, "trash.list", document::StoreError(trash.error()));
  auto& entries = trash.value();
  // Newest deletions come first; entries with equal times keep the order list_trash gave them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.deleted_at > b.deleted_at; });
  // The cut follows the sort, so the limit keeps the newest entries: with 5 entries and a limit of
  // 2, the 3 oldest go. A limit of 0 gives an empty list. Comparing with the size first keeps the
  // iterator in range.
  if (limit && *limit < entries.size()) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*limit), entries.end());
  }
  cbor::Array items;
  for (const auto& entry : entries) items.push_back(list_item(entry));
  reply.ok(cbor::Value::array(std::move(items)));
}

// Takes the uid as argument 0 and the document hash as argument 1. Malformed arguments are
// answered with kBadArguments before the store is touched; later failures go out as store errors.
void trash_restore(const EndpointContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  auto uid = arg_bytes(args, 0);
  if (!uid) return reply.error(kBadArguments, uid.error());
  auto hash = arg_hash(args, 1);
  if (!hash) return reply.error(kBadArguments, hash.error());
  auto& store = *ctx.services->store;
  auto entry = store.persistence->get_trash(*hash);
  if (!entry) return reply_store_error(reply, "trash.restore", document::StoreError(entry.error()));
  // The lookup itself worked but found no trash entry for this hash, which is answered as not
  // found.
  if (!entry.value()) {
    return reply_store_error(reply, "trash.restore", document::StoreError::NotFound{});
  }
  // The group is read before the edit, so the answer lists its members as they stood in the trash.
  // It names each member, not just the requested hash.
  auto group = store.persistence->trash_group(entry.value()->grp);
  if (!group) return reply_store_error(reply, "trash.restore", document::StoreError(group.error()));
  cbor::Array restored;
  for (const auto& member : group.value()) restored.push_back(hash_bytes(member.root));
  document::Update restore;
  // The update carries only this flag; the hash filter below picks the document it applies to.
  restore.is_restore = true;
  auto outcome = document::edit(store, hash_filter(*hash), restore, *uid, std::nullopt);
  if (!outcome) return reply_store_error(reply, "trash.restore", outcome.error());
  // Reached only after the edit succeeded, so a failed restore emits nothing. Bus listeners run
  // here, before the caller gets its answer.
  ctx.bus.emit("peer.notify");
  cbor::Map answer;
  answer.emplace_back(cbor::Value::text("restored"), cbor::Value::array(std::move(restored)));
  reply.ok(cbor::Value::map(std::move(answer)));
}

}  // namespace velk::app_base
