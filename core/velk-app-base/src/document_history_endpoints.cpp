// One document in depth: its replayed history, its inspection, and the
// verification of one log entry's signatures through the core.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "debug_endpoint_ops.h"
#include "velk/app_base/debug_endpoints.h"
#include "velk/app_base/endpoint_args.h"
#include "velk/cbor/codec.h"
#include "velk/document/render.h"
#include "velk/document/store_ops/trash.h"

namespace velk::app_base {
namespace {

using document::Hash;
using document::StoreError;

cbor::Value history_hash_value(const Hash& hash) {
  return cbor::Value::bytes(document::Bytes(hash.bytes().begin(), hash.bytes().end()));
}

// Argument 0 of the three methods, with their own texts.
Result<Hash, std::string> hash_arg(const cbor::Value& args) {
  // The checks run from the outside in, each with its own text. An accepted result also promises
  // that args is a nonempty array, which count_arg relies on when it calls as_array unchecked.
  if (!args.is_array()) return err(std::string("args must be array"));
  const auto& list = args.as_array();
  if (list.empty()) return err(std::string("missing [hash: bytes]"));
  if (!list[0].is_bytes()) return err(std::string("expected [hash: bytes]"));
  auto hash = Hash::from_bytes(list[0].as_bytes());
  if (!hash) return err(std::string("hash must be 32 bytes"));
  return *hash;
}

// Element `index` when it is an integer from 0 up; otherwise `fallback`.
std::uint64_t count_arg(const cbor::Value& args, std::size_t index, std::uint64_t fallback) {
  const auto& list = args.as_array();
  if (index >= list.size() || !list[index].is_integer() || list[index].as_integer() < 0) return fallback;
  const auto value = list[index].as_integer();
  // The integer type can hold more than 64 bits can, and a bare cast would wrap: 2^64 would turn
  // into 0. Such a value takes the fallback instead.
  return value > static_cast<cbor::Integer>(UINT64_MAX) ? fallback : static_cast<std::uint64_t>(value);
}

constexpr std::uint64_t kDefaultLimit = 50;

// Turns one log entry into a map: the decoded envelope's own entries first, then what the log row
// adds. An envelope that fails to decode or is not a map is left out without an error, so the
// row's data is still shown. The added keys are appended without a search for the same key in the
// envelope.
cbor::Value edit_map(const document::LogEntry& entry) {
  cbor::DecodeOptions options;
  options.max_depth = 256;
  auto envelope = cbor::decode(entry.cbor, options);
  cbor::Map out;
  if (envelope && envelope->is_map()) out = std::move(envelope->as_map());
  out.emplace_back(cbor::Value::text("hash"), history_hash_value(entry.hash));
  out.emplace_back(cbor::Value::text("receivedAt"), cbor::Value::integer(entry.received_at));
  out.emplace_back(cbor::Value::text("updatedAt"), cbor::Value::integer(entry.time));
  // An entry without a signature list gets no "signed" key, while an empty list gives an empty
  // array.
  if (entry.signatures) {
    cbor::Array signatures;
    for (const auto& s : *entry.signatures) {
      cbor::Map m;
      m.emplace_back(cbor::Value::text("uid"), cbor::Value::bytes(s.uid));
      m.emplace_back(cbor::Value::text("sign"), cbor::Value::bytes(s.sign));
      m.emplace_back(cbor::Value::text("algo"), cbor::Value::text(s.algo));
      if (s.signer_id) m.emplace_back(cbor::Value::text("signerId"), cbor::Value::bytes(*s.signer_id));
      if (s.claim) m.emplace_back(cbor::Value::text("claim"), cbor::Value::bytes(*s.claim));
      signatures.push_back(cbor::Value::map(std::move(m)));
    }
    out.emplace_back(cbor::Value::text("signed"), cbor::Value::array(std::move(signatures)));
  }
  return cbor::Value::map(std::move(out));
}

cbor::Value entry_or_null(const document::Document& doc, std::string_view key) {
  const cbor::Value* v = doc.get(key);
  return v ? *v : cbor::Value::null();
}

// The document's time, or 0 when it is missing, not an integer, negative or beyond 64 bits;
// callers cannot tell these from a true 0.
std::uint64_t time_of(const document::Document& doc) {
  const cbor::Value* t = doc.get("time");
  if (!t || !t->is_integer() || t->as_integer() < 0 || t->as_integer() > static_cast<cbor::Integer>(UINT64_MAX)) {
    return 0;
  }
  return static_cast<std::uint64_t>(t->as_integer());
}

// The row's flat rendered form, or null when the table holds no row.
Result<cbor::Value, std::string> rendered_of(const AppServices& services, const Hash& hash) {
  auto& db = *services.store->persistence;
  auto row = db.get_document(hash);
  if (!row) return err(fmt::format("render_for: {}", StoreError(row.error()).display()));
  if (!row.value()) return cbor::Value::null();
  const document::StoredDocument& stored = *row.value();
  const std::string type = stored.doc.doc_type().value_or("");
  document::TimestampNames names;
  if (auto info = services.store->type_info(type)) names = info->timestamps;
  std::uint64_t updated = time_of(stored.doc);
  // The time of the last log entry wins over the document's own time. A log that cannot be read is
  // not an error here: the document's time stays.
  if (auto log = db.log_for_root(hash); log && !log->empty()) {
    updated = static_cast<std::uint64_t>(log->back().time);
  }
  return document::render_flat(stored.doc, names.created, names.updated, updated, stored.luid).value();
}

}  // namespace

// Packs a replayed history into one map, for both the edits and the inspect method. A state that
// holds no document becomes null rather than being dropped, so positions in the list stay as
// replay_edits gave them. editCount is the history's own count, not the length of the edits list.
cbor::Value edit_history_record(const document::EditHistory& history) {
  cbor::Array states;
  for (const auto& s : history.states) states.push_back(s ? s->value() : cbor::Value::null());
  cbor::Array edits;
  for (const auto& e : history.edits) edits.push_back(edit_map(e));
  cbor::Map out;
  out.emplace_back(cbor::Value::text("original"), history.genesis.value());
  out.emplace_back(cbor::Value::text("states"), cbor::Value::array(std::move(states)));
  out.emplace_back(cbor::Value::text("edits"), cbor::Value::array(std::move(edits)));
  out.emplace_back(cbor::Value::text("editCount"), cbor::Value::integer(history.edit_count));
  return cbor::Value::map(std::move(out));
}

// Elements 1 and 2 of the arguments go to replay_edits, defaulting to 50 and 0. A failed read is
// answered with kStoreFailure, an absent document with 404.
void debug_document_edits_op(const AppServices& services, const cbor::Value& args,
                             const sdk::Reply& reply) {
  auto hash = hash_arg(args);
  if (!hash) return reply.error(kBadArguments, hash.error());
  auto history = document::replay_edits(*services.store, *hash, count_arg(args, 1, kDefaultLimit),
                                        count_arg(args, 2, 0));
  if (!history) {
    return reply.error(kStoreFailure, fmt::format("debug.document.edits: {}", history.error().display()));
  }
  if (!history.value()) return reply.error(404, "document not found");
  reply.ok(edit_history_record(*history.value()));
}

// Gathers the current document, its rendered form and its replayed history into one answer. The
// reply is sent at the end or at the first failure, so nothing partial goes out. Only a missing
// document is a 404; a missing rendered row or history becomes null in the answer.
void debug_document_inspect_op(const AppServices& services, const cbor::Value& args,
                               const sdk::Reply& reply) {
  auto hash = hash_arg(args);
  if (!hash) return reply.error(kBadArguments, hash.error());
  const auto fail = [&](const std::string& inner) {
    reply.error(kStoreFailure, fmt::format("debug.document.inspect: {}", inner));
  };
  auto doc = document::get(*services.store, *hash);
  if (!doc) return fail(fmt::format("get: {}", doc.error().display()));
  if (!doc.value()) return reply.error(404, "document not found");
  const document::Document& current = *doc.value();
  auto rendered = rendered_of(services, *hash);
  if (!rendered) return fail(rendered.error());
  auto versions = document::replay_edits(*services.store, *hash, count_arg(args, 1, kDefaultLimit),
                                         count_arg(args, 2, 0));
  if (!versions) return fail(fmt::format("inspect_versions: {}", versions.error().display()));

  const cbor::Value* type = current.get("_type");
  const cbor::Value* owner = current.get("uid");
  const std::uint64_t created = time_of(current);
  // Without edits in the replayed history the creation time stands as the update time.
  std::uint64_t updated = created;
  if (versions.value() && !versions.value()->edits.empty()) {
    updated = static_cast<std::uint64_t>(versions.value()->edits.front().time);
  }
  cbor::Map out;
  out.emplace_back(cbor::Value::text("hash"), history_hash_value(*hash));
  // A _type that is not text, like a uid that is not bytes, is shown as null; "raw" still carries
  // the value as stored.
  out.emplace_back(cbor::Value::text("type"), type && type->is_text() ? *type : cbor::Value::null());
  out.emplace_back(cbor::Value::text("owner"), owner && owner->is_bytes() ? *owner : cbor::Value::null());
  out.emplace_back(cbor::Value::text("created"), cbor::Value::integer(created));
  out.emplace_back(cbor::Value::text("updated"), cbor::Value::integer(updated));
  out.emplace_back(cbor::Value::text("raw"), current.value());
  out.emplace_back(cbor::Value::text("rendered"), std::move(rendered).value());
  out.emplace_back(cbor::Value::text("share"), entry_or_null(current, "share"));
  out.emplace_back(cbor::Value::text("signed"), entry_or_null(current, "signed"));
  out.emplace_back(cbor::Value::text("versions"), versions.value() ? edit_history_record(*versions.value())
                                                                   : cbor::Value::null());
  // The same value as the "signed" entry above, under a second key.
  out.emplace_back(cbor::Value::text("signatures"), entry_or_null(current, "signed"));
  reply.ok(cbor::Value::map(std::move(out)));
}

// Here the hash names a log entry, not a document. An entry that is not found is answered as
// kStoreFailure with the NotFound text, not as a 404 like a missing document in the other two
// methods.
void debug_document_verify_op(const AppServices& services, const cbor::Value& args,
                              const sdk::Reply& reply) {
  auto hash = hash_arg(args);
  if (!hash) return reply.error(kBadArguments, hash.error());
  const auto fail = [&](const std::string& text) {
    reply.error(kStoreFailure, fmt::format("debug.document.verify: {}", text));
  };
  auto entry = services.store->persistence->get_log_entry(*hash);
  if (!entry) return fail(StoreError(entry.error()).display());
  if (!entry.value()) return fail(StoreError(StoreError::NotFound{}).display());
  const document::LogEntry& log = *entry.value();
  cbor::Map out;
  const auto& verifier = services.store->verifier;
  if (!verifier) {
    out.emplace_back(cbor::Value::text("valid"), cbor::Value::boolean(true));
    return reply.ok(cbor::Value::map(std::move(out)));
  }
  const std::vector<document::Signature> none;
  const auto& signatures = log.signatures ? *log.signatures : none;
  // The claim is rebuilt from the row: an entry with a prev counts as an edit of its root, one
  // without as the creation of its type, each with the entry's own time.
  auto claim = document::signing_payload(log.prev ? document::Intent::edit(log.root, log.time)
                                                  : document::Intent::create(log.doc_type.value_or(""), log.time));
  // A failed claim matters only when a signature list exists. Without one the loop below does not
  // run, so claim.value() is not reached.
  if (log.signatures && !claim) return fail(StoreError(claim.error()).display());
  // An entry with no signatures has to start as not valid, since the loop would never turn this
  // false.
  bool valid = !signatures.empty();
  cbor::Array results;
  for (const auto& signature : signatures) {
    const bool verified = verifier->verify(signature.uid, *hash, signature, claim.value(), log.cbor) ==
                          document::VerifyOutcome::Valid;
    // verified is worked out before the &&, so a failure does not stop later checks: outcomes
    // good, bad, good give valid false and the list true, false, true.
    valid = valid && verified;
    cbor::Map one;
    one.emplace_back(cbor::Value::text("valid"), cbor::Value::boolean(verified));
    results.push_back(cbor::Value::map(std::move(one)));
  }
  out.emplace_back(cbor::Value::text("valid"), cbor::Value::boolean(valid));
  out.emplace_back(cbor::Value::text("signatures"), cbor::Value::array(std::move(results)));
  reply.ok(cbor::Value::map(std::move(out)));
}

}  // namespace velk::app_base
