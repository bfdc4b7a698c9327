// The document methods and the registration of the document and trash
// methods (the trash bodies are in trash_endpoints.cpp).
#include "velk/app_base/ds_endpoints.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "ds_endpoint_ops.h"
#include "endpoint_call.h"
#include "velk/app_base/endpoint_args.h"
#include "velk/document/editing/diff.h"
#include "velk/document/editing/filter.h"
#include "velk/document/editing/update.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/trash.h"

namespace velk::app_base {

using document::Hash;
using document::StoreError;

// Copies the hash into a byte string of its own, so the value does not depend on the hash object
// living on.
cbor::Value hash_bytes(const Hash& hash) {
  return cbor::Value::bytes(document::Bytes(hash.bytes().begin(), hash.bytes().end()));
}

void reply_store_error(const sdk::Reply& reply, std::string_view method, const StoreError& error) {
  reply.error(kStoreFailure, fmt::format("{}: {}", method, error.display()));
}

// document_save and document_delete send their edits through this filter, so an edit is tied to
// the exact hash the caller passed.
document::EditFilter hash_filter(const Hash& hash) {
  return {document::FilterPredicate::eq("hash", hash_bytes(hash))};
}

namespace {

// Argument 1 of "document.edit": a map of equality predicates holding the
// document hash, or the 32 hash bytes alone.
Result<document::EditFilter, std::string> edit_filter_arg(const cbor::Value& args) {
  constexpr std::size_t kIndex = 1;
  auto arg = arg_at(args, kIndex);
  if (!arg) return err(std::move(arg).error());
  const cbor::Value& value = **arg;
  // Bare bytes are a short form of the map: 32 bytes give the same filter as a map with only a
  // hash entry, while 20 bytes are refused with "arg 1: hash must be 32 bytes, got 20".
  if (value.is_bytes()) {
    auto hash = Hash::from_bytes(value.as_bytes());
    if (!hash) {
      return err(fmt::format("arg {}: hash must be 32 bytes, got {}", kIndex, value.as_bytes().size()));
    }
    return hash_filter(*hash);
  }
  if (!value.is_map()) {
    return err(fmt::format("arg {}: expected filter object or hash bytes, got {}", kIndex,
                           value_kind_name(value)));
  }
  document::EditFilter filter;
  for (const auto& [key, entry] : value.as_map()) {
    if (!key.is_text()) return err(fmt::format("arg {}: filter keys must be strings", kIndex));
    // The path is a copy, so the rewriting below leaves the key in args as it was. Both
    // replacements cover the whole string: "@a:b" becomes "$a.b".
    std::string path = key.as_text();
    for (char& c : path) {
      if (c == '@') c = '$';
    }
    for (char& c : path) {
      if (c == ':') c = '.';
    }
    // Compared after the rewriting, so the test sees the path that goes into the predicate. The
    // entry's form is checked here only to give a clear message; the predicate takes the original
    // entry, not the parsed hash.
    if (path == "hash") {
      if (!entry.is_bytes()) {
        return err(fmt::format("arg {}: filter.hash must be bytes, got {}", kIndex,
                               value_kind_name(entry)));
      }
      if (!Hash::from_bytes(entry.as_bytes())) {
        return err(fmt::format("arg {}: hash must be 32 bytes, got {}", kIndex, entry.as_bytes().size()));
      }
    }
    filter.push_back(document::FilterPredicate::eq(std::move(path), entry));
  }
  return filter;
}

// Takes [uid, type, document] and answers with the hash of the stored document. As in the other
// methods here, a failed step replies and returns at once, so a call gets a single reply.
void document_add(const EndpointContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  auto uid = arg_bytes(args, 0);
  if (!uid) return reply.error(kBadArguments, uid.error());
  auto type = arg_text(args, 1);
  if (!type) return reply.error(kBadArguments, type.error());
  auto doc = arg_document(args);
  if (!doc) return reply.error(kBadArguments, doc.error());
  // A uid in the document wins if it is a byte string; a missing uid, or one of another kind such
  // as text, is replaced by argument 0. Argument 0 is passed to add() on its own in either case.
  if (const cbor::Value* own = doc->get("uid"); !own || !own->is_bytes()) doc->set_uid(*uid);
  auto added = document::add(*ctx.services->store, *type, std::move(doc).value(), *uid);
  if (!added) return reply_store_error(reply, "document.add", added.error());
  // Sent only after the store took the document, so a refused add wakes nobody.
  ctx.bus.emit("peer.notify");
  reply.ok(hash_bytes(*added));
}

void document_get(const EndpointContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  auto hash = arg_hash_or_hex(args);
  if (!hash) return reply.error(kBadArguments, hash.error());
  auto doc = document::get(*ctx.services->store, *hash);
  if (!doc) return reply_store_error(reply, "document.get", doc.error());
  // A hash the store does not hold is no error here: the caller gets null. Only a failed read goes
  // through reply_store_error.
  reply.ok(doc.value() ? doc.value()->value() : cbor::Value::null());
}

// Takes [uid, filter, update]. The filter and the update are both parsed before the store is
// touched, so a malformed request changes nothing.
void document_edit(const EndpointContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  auto uid = arg_bytes(args, 0);
  if (!uid) return reply.error(kBadArguments, uid.error());
  auto filter = edit_filter_arg(args);
  if (!filter) return reply.error(kBadArguments, filter.error());
  auto raw = arg_at(args, 2);
  if (!raw) return reply.error(kBadArguments, raw.error());
  // `raw` points into args, which outlives this call because the task holds it.
  auto update = document::parse_update(**raw);
  if (!update) return reply.error(kBadArguments, fmt::format("update: {}", update.error().debug()));
  auto outcome = document::edit(*ctx.services->store, std::move(filter).value(), *update, *uid,
                                std::nullopt);
  if (!outcome) {
    // Filter failures are picked out before the general store error. A mismatch gets its own code,
    // so a caller can tell an outdated filter from a filter that is wrong in itself, which counts
    // as a bad argument.
    if (const auto* bad = outcome.error().as<StoreError::Filter>()) {
      if (bad->error.kind == document::FilterError::Kind::Mismatch) {
        return reply.error(kStaleFilter, fmt::format("document.edit: stale filter: {}", bad->error.text));
      }
      return reply.error(kBadArguments, fmt::format("document.edit: invalid filter: {}", bad->error.text));
    }
    return reply_store_error(reply, "document.edit", outcome.error());
  }
  ctx.bus.emit("peer.notify");
  reply.ok(hash_bytes(outcome->hash));
}

// The keys a saved state cannot change: the system keys and the type's own
// names for its creation and update times.
std::vector<std::string> save_excluded(const document::DocumentStore& store,
                                       const document::Document& stored) {
  std::vector<std::string> keys;
  auto type = stored.doc_type();
  // Without a type, or with one the store has no information on, there are no time names to add
  // and the list stays empty.
  if (!type) return keys;
  auto info = store.type_info(*type);
  if (!info) return keys;
  for (const auto* name : {&info->timestamps.created, &info->timestamps.updated}) {
    // Only a name of kind Named is a field name to hold back, so the list has zero, one or two
    // keys.
    if (name->kind == document::TimestampName::Kind::Named) keys.push_back(name->name);
  }
  return keys;
}

// Looks at the key alone, so an entry whose value is null still counts as present. The caller must
// pass a map, since the kind is not checked here; keys that are not text are skipped.
bool has_entry(const cbor::Value& map, std::string_view key) {
  for (const auto& [k, v] : map.as_map()) {
    if (k.is_text() && k.as_text() == key) return true;
  }
  return false;
}

// Takes [uid, hash, document], where the document is the whole new state. The method compares it
// with the stored one and sends just the difference as an edit.
void document_save(const EndpointContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  auto uid = arg_bytes(args, 0);
  if (!uid) return reply.error(kBadArguments, uid.error());
  auto hash = arg_hash(args, 1);
  if (!hash) return reply.error(kBadArguments, hash.error());
  auto submitted = arg_document(args);
  if (!submitted) return reply.error(kBadArguments, submitted.error());
  auto& store = *ctx.services->store;
  auto stored = store.persistence->get_document(*hash);
  // The result has two layers: an error means the read failed, an empty value means there is no
  // such document.
  if (!stored) return reply_store_error(reply, "document.save", StoreError(stored.error()));
  if (!stored.value()) return reply_store_error(reply, "document.save", StoreError::NotFound{});
  // This refers into `stored`, which must stay in scope until the difference has been computed.
  const document::Document& current = stored.value()->doc;
  const auto excluded = save_excluded(store, current);
  // Both sides are filtered with the same list, so an excluded key is on neither side and cannot
  // show up as a change.
  const cbor::Value old_fields = current.user_fields(excluded);
  cbor::Value new_fields = submitted->user_fields(excluded);
  // Leaving these out of a saved state keeps them; a submitted value wins.
  for (const char* key : {"uid", "write", "share"}) {
    if (has_entry(new_fields, key)) continue;
    // The key must be in old_fields too: added to the new side alone, it would look like a change
    // the caller never made.
    if (const cbor::Value* kept = current.get(key); kept && has_entry(old_fields, key)) {
      document::Document::push_field(new_fields, key, *kept);
    }
  }
  auto update = document::diff_update(old_fields, new_fields, {3, 10});
  // No difference means nothing to write: the caller gets null in place of a hash, and neither an
  // edit nor a signal follows.
  if (!update) return reply.ok(cbor::Value::null());
  // The filter carries the hash whose fields the difference was computed against. Unlike in
  // document_edit, a filter mismatch here is answered as a store error.
  auto outcome = document::edit(store, hash_filter(*hash), *update, *uid, std::nullopt);
  if (!outcome) return reply_store_error(reply, "document.save", outcome.error());
  ctx.bus.emit("peer.notify");
  reply.ok(hash_bytes(outcome->hash));
}

void document_delete(const EndpointContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  auto uid = arg_bytes(args, 0);
  if (!uid) return reply.error(kBadArguments, uid.error());
  auto hash = arg_hash(args, 1);
  if (!hash) return reply.error(kBadArguments, hash.error());
  auto& store = *ctx.services->store;
  document::Update deletion;
  // A deletion is an ordinary edit whose update has nothing set but this flag.
  deletion.is_delete = true;
  auto outcome = document::edit(store, hash_filter(*hash), deletion, *uid, std::nullopt);
  if (!outcome) return reply_store_error(reply, "document.delete", outcome.error());
  // The edit may succeed without marking a deletion; that is answered as an error, before the
  // caller is told of any trash group.
  if (!outcome->deleted) {
    return reply_store_error(reply, "document.delete",
                             StoreError::InvalidField{"delete(): edit did not produce a tombstone"});
  }
  // Looked up by the hash the edit returned, not by the one in the arguments. The reply lists the
  // root of each entry in that group.
  auto group = store.persistence->trash_group(outcome->hash);
  if (!group) return reply_store_error(reply, "document.delete", StoreError(group.error()));
  cbor::Array hashes;
  for (const auto& entry : group.value()) hashes.push_back(hash_bytes(entry.root));
  ctx.bus.emit("peer.notify");
  reply.ok(cbor::Value::array(std::move(hashes)));
}

void document_purge(const EndpointContext& ctx, const cbor::Value& args, const sdk::Reply& reply) {
  auto hash = arg_hash_or_hex(args);
  if (!hash) return reply.error(kBadArguments, hash.error());
  auto& store = *ctx.services->store;
  std::vector<document::RenderOp> ops;
  std::vector<Hash> purged;
  // Fills `purged` with the hashes it removed, which become the reply. The render operations are
  // collected because the call asks for a place to put them; they are not used here.
  auto done = document::cascade_purge(store, *hash, ops, purged);
  if (!done) return reply_store_error(reply, "document.purge", done.error());
  // Purging a hash that removes nothing is an error, whereas document_get answers null for an
  // unknown one.
  if (purged.empty()) return reply_store_error(reply, "document.purge", StoreError::NotFound{});
  cbor::Array hashes;
  for (const auto& h : purged) hashes.push_back(hash_bytes(h));
  ctx.bus.emit("document.changed");
  reply.ok(cbor::Value::array(std::move(hashes)));
}

}  // namespace

void register_document_endpoints(sdk::RpcServer& server, SharedAppServices services,
                                 SignalBus bus) {
  // One context is shared by the handlers; each holds a reference, so it lives as long as the last
  // handler or running task.
  const auto ctx = std::make_shared<const EndpointContext>(EndpointContext{std::move(services), bus});
  using Op = void (*)(const EndpointContext&, const cbor::Value&, const sdk::Reply&);
  const std::pair<const char*, Op> methods[] = {
      {"document.add", document_add},     {"document.edit", document_edit},
      {"document.save", document_save},   {"document.delete", document_delete},
      {"document.get", document_get},     {"document.purge", document_purge},
      {"trash.list", trash_list},         {"trash.restore", trash_restore},
  };
  for (const auto& [name, op] : methods) {
    // Context and function pointer are captured by value because `methods` is gone once
    // registration returns, while the handler runs later. as_task moves the call to the blocking
    // pool, so the bodies above may wait for the store.
    server.register_method(name, as_task([ctx, op = op](const cbor::Value& args, const sdk::Reply& reply) {
                             op(*ctx, args, reply);
                           }));
  }
}

}  // namespace velk::app_base
