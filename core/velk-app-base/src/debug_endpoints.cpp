// Registration of the debug methods and the database views: one document by
// hash, a page of documents with their children by type, the plaintext copy.
#include "velk/app_base/debug_endpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "debug_endpoint_ops.h"
#include "endpoint_call.h"
#include "velk/app_base/endpoint_args.h"
#include "velk/document/editing/filter.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/trash.h"

namespace velk::app_base {
namespace {

using document::Hash;

cbor::Value hash_value(const Hash& hash) {
  return cbor::Value::bytes(document::Bytes(hash.bytes().begin(), hash.bytes().end()));
}

// Answers the document stored under the hash in argument 0. A hash the store does not hold is a
// success with null, not an error; elements after the first are ignored.
void debug_ds_get_op(const AppServices& services, const cbor::Value& args, const sdk::Reply& reply) {
  if (!args.is_array()) return reply.error(kBadArguments, "args must be array");
  const auto& list = args.as_array();
  if (list.empty() || !list[0].is_bytes()) return reply.error(kBadArguments, "expected [hash: bytes]");
  auto hash = Hash::from_bytes(list[0].as_bytes());
  if (!hash) {
    return reply.error(kBadArguments,
                       fmt::format("hash must be 32 bytes, got {}", list[0].as_bytes().size()));
  }
  auto doc = document::get(*services.store, *hash);
  if (!doc) return reply.error(kStoreFailure, fmt::format("debug.ds.get: {}", doc.error().display()));
  reply.ok(doc.value() ? doc.value()->value() : cbor::Value::null());
}

// The first entry with `key` whose value fits, as the list options are read.
std::optional<std::uint64_t> option_u64(const cbor::Value& options, std::string_view key) {
  for (const auto& [k, v] : options.as_map()) {
    // An entry with the right key but a negative or non-integer value is skipped, not refused, so
    // a later duplicate that fits still counts, and otherwise the caller's default applies.
    if (k.is_text() && k.as_text() == key && v.is_integer() && v.as_integer() >= 0) {
      return static_cast<std::uint64_t>(v.as_integer());
    }
  }
  return std::nullopt;
}

// Bytes of the wrong length are passed over like a wrong type; debug_ds_list_op then lists without
// a parent filter.
std::optional<Hash> option_parent(const cbor::Value& options) {
  for (const auto& [k, v] : options.as_map()) {
    if (k.is_text() && k.as_text() == "parent" && v.is_bytes()) {
      if (auto h = Hash::from_bytes(v.as_bytes())) return *h;
    }
  }
  return std::nullopt;
}

// Lists one page of documents, each with the number of its children per type, for the arguments
// [type?, options?]. Missing or non-array arguments are not an error: they list documents of all
// types with the defaults. Options that are not a map are ignored.
void debug_ds_list_op(const AppServices& services, const cbor::Value& args, const sdk::Reply& reply) {
  constexpr std::uint64_t kDefaultLimit = 50;
  constexpr std::uint64_t kMaxLimit = 200;
  std::optional<std::string> type;
  std::uint64_t limit = kDefaultLimit;
  std::uint64_t skip = 0;
  std::optional<Hash> parent;
  if (args.is_array() && !args.as_array().empty()) {
    const cbor::Value& first = args.as_array()[0];
    // Null stands for no type, so options can be given without filtering by type.
    if (first.is_text()) {
      type = first.as_text();
    } else if (!first.is_null()) {
      return reply.error(kBadArguments, "expected [type?: text, options?]");
    }
    if (args.as_array().size() >= 2 && args.as_array()[1].is_map()) {
      const cbor::Value& options = args.as_array()[1];
      // A limit of 0 becomes 1, 500 becomes 200 and an absent one 50. The lower bound keeps a page
      // from being empty while more is true; the upper one bounds the count queries below and
      // keeps limit + 1 from overflowing.
      limit = std::clamp<std::uint64_t>(option_u64(options, "limit").value_or(kDefaultLimit), 1, kMaxLimit);
      skip = option_u64(options, "skip").value_or(0);
      parent = option_parent(options);
    }
  }
  document::Filter query;
  if (type) query.push_back(document::FilterPredicate::eq("_type", cbor::Value::text(*type)));
  if (parent) query.push_back(document::FilterPredicate::eq("parent", hash_value(*parent)));
  auto& db = *services.store->persistence;
  // One row beyond the page is asked for to learn whether more follow: with limit 50, 51 rows back
  // mean more is true and the last is dropped, while 50 or fewer mean the end is reached.
  auto rows = db.find_documents_paged(query, limit + 1, skip);
  if (!rows) {
    return reply.error(kStoreFailure,
                       fmt::format("debug.ds.list: {}", document::StoreError(rows.error()).display()));
  }
  const bool more = rows->size() > limit;
  if (more) rows->erase(rows->begin() + static_cast<std::ptrdiff_t>(limit), rows->end());
  cbor::Array items;
  for (const auto& [hash, stored] : rows.value()) {
    // One count query runs for each row kept, so the surplus row is removed before this loop. A
    // failure here discards the items gathered so far; no partial page is answered.
    auto counts = db.count_by_type(hash);
    if (!counts) {
      return reply.error(kStoreFailure, fmt::format("debug.ds.list: {}",
                                                    document::StoreError(counts.error()).display()));
    }
    cbor::Array children;
    for (const auto& [child_type, count] : counts.value()) {
      cbor::Map c;
      c.emplace_back(cbor::Value::text("type"), cbor::Value::text(child_type));
      c.emplace_back(cbor::Value::text("count"), cbor::Value::integer(count));
      children.push_back(cbor::Value::map(std::move(c)));
    }
    cbor::Map item;
    item.emplace_back(cbor::Value::text("hash"), hash_value(hash));
    item.emplace_back(cbor::Value::text("doc"), stored.doc.value());
    item.emplace_back(cbor::Value::text("children"), cbor::Value::array(std::move(children)));
    items.push_back(cbor::Value::map(std::move(item)));
  }
  cbor::Map answer;
  answer.emplace_back(cbor::Value::text("items"), cbor::Value::array(std::move(items)));
  answer.emplace_back(cbor::Value::text("more"), cbor::Value::boolean(more));
  reply.ok(cbor::Value::map(std::move(answer)));
}

// The copy is made in a new file only: an existing file at the path is
// refused, never written into (it could be another database, or a file the
// plaintext must not land in).
void debug_ds_export_plain_op(const AppServices& services, const cbor::Value& args,
                              const sdk::Reply& reply) {
  if (!args.is_array()) return reply.error(kBadArguments, "args must be array");
  const auto& list = args.as_array();
  if (list.empty() || !list[0].is_text() || list[0].as_text().empty()) {
    return reply.error(kBadArguments, "expected [path: text]");
  }
  const std::string path = list[0].as_text();
  // Services without an on-disk store leave persistence null, and the export then has nothing to
  // copy.
  if (!services.persistence) return reply.error(kStoreFailure, "debug.ds.export_plain: no on-disk DS");
  auto done = services.persistence->export_plaintext(path);
  if (!done) {
    return reply.error(kStoreFailure, fmt::format("debug.ds.export_plain: {}", done.error().display()));
  }
  reply.ok(cbor::Value::text(path));
}

}  // namespace

void register_debug_endpoints(sdk::RpcServer& server, SharedAppServices services) {
  using Op = void (*)(const AppServices&, const cbor::Value&, const sdk::Reply&);
  const std::pair<const char*, Op> methods[] = {
      {"debug.ds.export_plain", debug_ds_export_plain_op},
      {"debug.ds.get", debug_ds_get_op},
      {"debug.ds.list", debug_ds_list_op},
      {"debug.document.inspect", debug_document_inspect_op},
      {"debug.document.edits", debug_document_edits_op},
      {"debug.document.verify", debug_document_verify_op},
  };
  for (const auto& [name, op] : methods) {
    // op = op copies the function pointer, since the handler outlives the methods array; naming
    // the structured binding directly in a capture is not allowed before C++20. The copy of
    // services keeps them alive as long as the handler.
    server.register_method(name, as_task([services, op = op](const cbor::Value& args, const sdk::Reply& reply) {
                             op(*services, args, reply);
                           }));
  }
}

}  // namespace velk::app_base
