/*
 * Answers read-only questions about the document types known to the store. The schema methods look
 * types up by name, turn them into nested CBOR maps with the helpers here and reply before the
 * handler returns. Optional parts of a schema are left out of the map when unset, so a client sees
 * a missing key and not a null. Field descriptions are built by recursion, since a field may hold
 * further fields.
 */
#include "velk/app_base/schema_endpoints.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "velk/app_base/endpoint_args.h"
#include "velk/document/editing/reports.h"
#include "velk/document/store.h"

namespace velk::app_base {
namespace {

using document::LocalizedText;

constexpr int kUnknownType = 404;

cbor::Value text(std::string s) { return cbor::Value::text(std::move(s)); }

// Appends without looking for an existing key, so a caller must put each key only once.
void put(cbor::Map& m, const char* key, cbor::Value value) { m.emplace_back(text(key), std::move(value)); }

cbor::Value localized_text_value(const LocalizedText& t) {
  cbor::Map m;
  // Language codes become the keys, so the client picks the language.
  for (const auto& [lang, value] : t) m.emplace_back(text(lang), text(value));
  return cbor::Value::map(std::move(m));
}

cbor::Value schema_meta_value(const document::TypeMeta& meta) {
  cbor::Map m;
  // The label is present in every reply, while description and icon depend on the type.
  put(m, "label", localized_text_value(meta.label));
  if (meta.description) put(m, "description", localized_text_value(*meta.description));
  if (meta.icon) put(m, "icon", text(*meta.icon));
  return cbor::Value::map(std::move(m));
}

cbor::Value schema_fields_value(const document::FieldMap& fields) {
  cbor::Map m;
  // schema_field_value calls back into this function for nested properties, so the depth of the
  // reply follows the depth of the schema.
  for (const auto& [name, spec] : fields) m.emplace_back(text(name), schema_field_value(spec));
  return cbor::Value::map(std::move(m));
}

const char* category_name(document::Category c) {
  switch (c) {
    case document::Category::Content: return "content";
    case document::Category::Settings: return "settings";
    case document::Category::Access: return "access";
    case document::Category::Danger: return "danger";
  }
  // Reached only for a value outside the listed categories.
  return "content";
}

cbor::Value share_value(const document::TypeShareSettings& share) {
  cbor::Map m;
  // Without a license there is no "public" entry at all. With one, Srl and CcBy have names of
  // their own and any other value reads "PRIVATE".
  if (share.license) {
    const char* license = *share.license == document::ShareLicense::Srl    ? "SRL"
                          : *share.license == document::ShareLicense::CcBy ? "CC-BY"
                                                                           : "PRIVATE";
    cbor::Map pub;
    put(pub, "license", text(license));
    put(m, "public", cbor::Value::map(std::move(pub)));
  }
  if (share.ref) put(m, "ref", text(*share.ref == document::ShareRef::Parent ? "parent" : "target"));
  // The key is either true or missing, never false.
  if (share.private_) put(m, "private", cbor::Value::boolean(true));
  if (share.description) put(m, "description", localized_text_value(*share.description));
  return cbor::Value::map(std::move(m));
}

cbor::Value capabilities_value(const document::TypeCapabilities& caps) {
  cbor::Map m;
  put(m, "type", text(caps.type));
  put(m, "meta", schema_meta_value(caps.meta));
  cbor::Map fields;
  for (const auto& [name, d] : caps.fields) {
    // A field with no display hints still gets an empty map, so its name shows up in the reply.
    cbor::Map f;
    if (d.label) put(f, "label", localized_text_value(*d.label));
    if (d.description) put(f, "description", localized_text_value(*d.description));
    if (d.placeholder) put(f, "placeholder", localized_text_value(*d.placeholder));
    if (d.icon) put(f, "icon", text(*d.icon));
    // Table and key travel together in one nested map, so neither appears without the other.
    if (d.temporal) {
      cbor::Map t;
      put(t, "table", text(d.temporal->table));
      put(t, "key", text(d.temporal->key));
      put(f, "temporal", cbor::Value::map(std::move(t)));
    }
    fields.emplace_back(text(name), cbor::Value::map(std::move(f)));
  }
  put(m, "fields", cbor::Value::map(std::move(fields)));
  // Actions form an array and so keep the order of caps.actions. It is sent even when empty,
  // unlike "share" below.
  cbor::Array actions;
  for (const auto& a : caps.actions) {
    cbor::Map action;
    put(action, "key", text(a.key));
    put(action, "label", localized_text_value(a.label));
    if (a.description) put(action, "description", localized_text_value(*a.description));
    if (a.icon) put(action, "icon", text(*a.icon));
    if (a.category) put(action, "category", text(category_name(*a.category)));
    if (a.confirm) put(action, "confirm", localized_text_value(*a.confirm));
    actions.push_back(cbor::Value::map(std::move(action)));
  }
  put(m, "actions", cbor::Value::array(std::move(actions)));
  if (caps.share) put(m, "share", share_value(*caps.share));
  return cbor::Value::map(std::move(m));
}

// The schema named by argument 0, or the error already answered.
std::shared_ptr<const document::TypeSchema> schema_arg(const AppServices& services,
                                                       const sdk::RpcRequest& request,
                                                       const sdk::Reply& reply) {
  // The kind is checked before as_array() is used on the value.
  if (!request.args.is_array()) {
    reply.error(kBadArguments, "args must be array");
    return nullptr;
  }
  const auto& list = request.args.as_array();
  // The emptiness test comes first, so list[0] is read only if it exists. Further arguments are
  // ignored.
  if (list.empty() || !list[0].is_text()) {
    reply.error(kBadArguments, "expected [type: string]");
    return nullptr;
  }
  // An unknown name gives null after the error has been sent. Callers must therefore just return
  // on null; a second reply would answer the same request twice.
  auto schema = services.store->schema(list[0].as_text());
  if (!schema) reply.error(kUnknownType, fmt::format("Unknown document type: {}", list[0].as_text()));
  return schema;
}

}  // namespace

// Describes one field, including those nested inside it. Type and required are present for each
// field, the rest only when the schema sets them.
cbor::Value schema_field_value(const document::FieldSpec& field) {
  cbor::Map m;
  put(m, "type", text(document::field_kind_name(field.kind)));
  put(m, "required", cbor::Value::boolean(field.required));
  if (field.label) put(m, "label", localized_text_value(*field.label));
  if (field.description) put(m, "description", localized_text_value(*field.description));
  // Tests whether a list is set, not whether it has entries: an empty list is still sent as an
  // empty array.
  if (field.values) {
    cbor::Array values;
    for (const auto& v : *field.values) values.push_back(text(v));
    put(m, "values", cbor::Value::array(std::move(values)));
  }
  if (field.ref_doc) put(m, "refDoc", text(*field.ref_doc));
  // Two steps of access: the first opens the optional, the second reaches the field map it holds.
  if (field.properties) put(m, "properties", schema_fields_value(**field.properties));
  if (field.items) {
    // Items come in two forms. A single spec is described like any field, with type and required;
    // a set of properties is wrapped as {type: "object", properties: ...} and has no "required"
    // key.
    if (field.items->kind() == document::ItemsSpec::Kind::Schema) {
      put(m, "items", schema_field_value(field.items->spec()));
    } else {
      cbor::Map items;
      put(items, "type", text("object"));
      put(items, "properties", schema_fields_value(field.items->props()));
      put(m, "items", cbor::Value::map(std::move(items)));
    }
  }
  return cbor::Value::map(std::move(m));
}

void register_schema_endpoints(sdk::RpcServer& server, SharedAppServices services) {
  // The handlers capture the shared pointer by value, which keeps the services alive for as long
  // as the methods are registered.
  server.register_method("schema.list", [services](sdk::RpcRequest, sdk::Reply reply) {
    cbor::Array types;
    for (const auto& name : services->store->schema_names()) {
      // The names and the schemas are read in separate steps, so a name may no longer have a
      // schema by now; the check below skips it.
      auto schema = services->store->schema(name);
      if (!schema) continue;  // gone since the names were read
      cbor::Map item;
      put(item, "type", text(name));
      put(item, "meta", schema_meta_value(schema->meta));
      types.push_back(cbor::Value::map(std::move(item)));
    }
    reply.ok(cbor::Value::array(std::move(types)));
  });
  server.register_method("schema.get", [services](sdk::RpcRequest request, sdk::Reply reply) {
    auto schema = schema_arg(*services, request, reply);
    // schema_arg has already sent the error.
    if (!schema) return;
    cbor::Map m;
    put(m, "type", text(schema->name));
    put(m, "meta", schema_meta_value(schema->meta));
    put(m, "fields", schema_fields_value(schema->fields));
    reply.ok(cbor::Value::map(std::move(m)));
  });
  server.register_method("schema.capabilities", [services](sdk::RpcRequest request, sdk::Reply reply) {
    auto schema = schema_arg(*services, request, reply);
    // The capabilities are worked out from the schema for each call; nothing is cached here.
    if (schema) reply.ok(capabilities_value(document::capabilities(*schema)));
  });
  server.register_method("schema.writeRules", [services](sdk::RpcRequest request, sdk::Reply reply) {
    auto schema = schema_arg(*services, request, reply);
    if (schema) reply.ok(document::write_rules_value(schema->write));
  });
  server.register_method("schema.allCapabilities", [services](sdk::RpcRequest, sdk::Reply reply) {
    cbor::Map all;
    for (const auto& name : services->store->schema_names()) {
      auto schema = services->store->schema(name);
      if (!schema) continue;
      // Keyed by type name, whereas schema.list returns an array whose items carry the name
      // inside.
      all.emplace_back(text(name), capabilities_value(document::capabilities(*schema)));
    }
    reply.ok(cbor::Value::map(std::move(all)));
  });
}

}  // namespace velk::app_base
