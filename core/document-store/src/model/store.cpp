/*
 * Holds the registered types, schemas and rules of a document store and answers questions that
 * depend on them: whether a document fits its schema, which access keys apply to it, and which
 * render operations a change needs. Registration comes first, since an unregistered type has no
 * schema check, members field or temporal fields of its own. The registry's tables are reached
 * through read and write locks, and lookups return copies or shared pointers that stay usable
 * after the lock is gone. An optional member resolver is asked before the member list in the
 * document.
 */
#include "velk/document/store.h"

#include <chrono>
#include <cstdio>

#include "velk/document/json_form.h"
#include "velk/document/share.h"

namespace velk::document {

namespace {

// A refused peer's count line at most this often; this many peers and
// reasons kept.
constexpr std::chrono::milliseconds kRejectedLinesInterval = std::chrono::minutes(10);
constexpr std::size_t kRejectedLinesKept = 1024;

// The parent loader the store starts with: the stored document of a 32-byte
// id, with its "hash" set; every failure reads as no parent.
std::shared_ptr<ParentLoader> default_parent_loader(std::shared_ptr<PersistenceBackend> backend) {
  // The lambda holds its own shared pointer, so the backend lives at least as long as the loader
  // does.
  return std::make_shared<ParentLoader>(
      [backend = std::move(backend)](std::span<const std::uint8_t> id) -> std::optional<Document> {
        auto hash = Hash::from_bytes(id);
        if (!hash || !backend) return std::nullopt;
        auto row = backend->get_document(*hash);
        if (!row || !row->has_value()) return std::nullopt;
        return row.value()->doc.with_hash(*hash);
      });
}

}  // namespace

// The backend pointer is copied for both uses; moving it into one of them could leave the other
// with null.
DocumentStore::DocumentStore(std::shared_ptr<PersistenceBackend> backend)
    : persistence(backend),
      fetch_parent(default_parent_loader(backend)),
      validators(std::make_shared<SchemaValidators>()),
      inject_queues(std::make_shared<InjectQueues>()),
      commit_order(std::make_shared<CommitOrder>()),
      reservations(std::make_shared<Reservations>()),
      registry_(std::make_shared<Registry>()) {
  rejected_lines = std::make_shared<Guarded<RepeatedLines>>(
      [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
      [] {
        using namespace std::chrono;
        // The steady clock does not jump when the system time is set, so the interval between
        // repeated lines stays right. Its value is good for differences only, not as a date.
        return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
      },
      kRejectedLinesInterval.count(), kRejectedLinesKept);
}

// Registers the type, stores the schema, then compiles it. A name already taken fails at the first
// step and changes nothing. A failed compile returns an error but leaves the type and schema
// registered; the recorded failure then makes validate_schema refuse documents of that type.
Result<std::monostate, StoreError> DocumentStore::register_schema(TypeSchema schema,
                                                                  const TimestampNames& timestamps) {
  std::string name = schema.name;
  auto registered = register_type(name, TypeInfo::from_schema(schema, timestamps));
  if (!registered) return registered;
  {
    // The inner block releases the schemas lock before the compile, so readers do not wait for it.
    auto schemas = registry_->schemas.write_or_panic(kSchemasPoisoned);
    (*schemas)[name] = std::make_shared<const TypeSchema>(schema);
  }
  if (!validators) return std::monostate{};
  auto compiled = compile_type_schema(*validators, std::move(schema));
  if (!compiled) {
    return err(StoreError(StoreError::SchemaValidation{
        {SchemaValidationError{name, "schema_compile", compiled.error()}}}));
  }
  return std::monostate{};
}

// The check and the insert share one write lock, so of two threads registering the same name just
// one succeeds.
Result<std::monostate, StoreError> DocumentStore::register_type(const std::string& name, TypeInfo info) {
  auto types = registry_->types.write_or_panic(kTypesPoisoned);
  if (types->count(name)) return err(StoreError(StoreError::TypeAlreadyRegistered{name}));
  types->insert_or_assign(name, std::move(info));
  return std::monostate{};
}

// Null means that no schema has this name. The schema is const and shared, so a caller can keep it
// without a lock.
std::shared_ptr<const TypeSchema> DocumentStore::schema(const std::string& name) const {
  auto schemas = registry_->schemas.read_or_panic(kSchemasPoisoned);
  auto it = schemas->find(name);
  return it == schemas->end() ? nullptr : it->second;
}

std::optional<TypeInfo> DocumentStore::type_info(const std::string& name) const {
  auto types = registry_->types.read_or_panic(kTypesPoisoned);
  auto it = types->find(name);
  if (it == types->end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> DocumentStore::schema_names() const {
  auto schemas = registry_->schemas.read_or_panic(kSchemasPoisoned);
  std::vector<std::string> names;
  names.reserve(schemas->size());
  for (const auto& [name, s] : *schemas) names.push_back(name);
  return names;
}

void DocumentStore::set_share_resolver(std::shared_ptr<ShareResolver> resolver) {
  *registry_->share_resolver.write_or_panic(kShareResolverPoisoned) = std::move(resolver);
}

// Returns a copy of the pointer, so a caller can finish with its resolver even if another one is
// set meanwhile.
std::shared_ptr<ShareResolver> DocumentStore::share_resolver() const {
  return *registry_->share_resolver.read_or_panic(kShareResolverPoisoned);
}

// A later rule for the same type replaces the earlier one, unlike register_type, which refuses a
// second registration.
void DocumentStore::set_log_rule(const std::string& type, std::shared_ptr<const LogRule> rule) {
  (*registry_->log_rules.write_or_panic(kTypesPoisoned))[type] = std::move(rule);
}

std::shared_ptr<const LogRule> DocumentStore::log_rule(const std::string& type) const {
  auto rules = registry_->log_rules.read_or_panic(kTypesPoisoned);
  auto it = rules->find(type);
  return it == rules->end() ? nullptr : it->second;
}

// Converts the document to JSON and runs the validator of its type. A failed conversion is
// reported as a schema error on "root" with the code cbor_to_json, so callers handle one kind of
// error.
Result<std::monostate, StoreError> DocumentStore::validate_schema(const std::string& type,
                                                                  const cbor::Value& document) const {
  if (!validators) return std::monostate{};
  // A type whose schema was refused must not let anything through unchecked.
  if (auto failure = validators->compile_failure(type)) {
    return err(StoreError(StoreError::SchemaValidation{
        {SchemaValidationError{"root", "schema_compile", *failure}}}));
  }
  // Types without a validator pass here, before the cost of the conversion.
  if (!validators->has_validator(type)) return std::monostate{};
  auto instance = cbor_to_json(document);
  if (!instance) {
    return err(StoreError(StoreError::SchemaValidation{
        {SchemaValidationError{"root", "cbor_to_json", instance.error().display()}}}));
  }
  auto [errors, valid] = run_schema_validator(*validators, type, *instance);
  if (valid) return std::monostate{};
  return err(StoreError(StoreError::SchemaValidation{std::move(errors)}));
}

// Appends to `out` the keys this user holds through the document's members, and leaves it
// unchanged when the user is not among them.
void DocumentStore::access_keys(const std::string& user, const Document& document, const Hash& id,
                                const std::string& kind, const MembersField& field,
                                std::vector<std::string>& out) const {
  std::optional<std::vector<Member>> members;
  if (member_resolver) members = member_resolver->members(document);
  // The list in the document is read only when the resolver gives no answer. An empty list from
  // the resolver is an answer, and then nobody is a member.
  if (!members) members = members_from_array(document, field);
  if (!members) return;
  for (const auto& m : *members) {
    if (m.id != user) continue;
    for (auto& key : role_access_keys(m.role, kind, id, field.roles)) out.push_back(std::move(key));
    // Only the first entry of a user counts, so a second one with another role adds no keys.
    return;
  }
}

// Builds the keys a document asks for, as access_keys builds those a user holds. The given type
// goes before the one named in the document. If that type has no members field, the registered
// types are searched for one whose members field is an array in this document.
std::vector<std::string> DocumentStore::access_keys_for(const Document& document, const Hash& id,
                                                        const std::optional<std::string>& type) const {
  std::optional<std::string> type_name = type ? type : document.doc_type();
  std::optional<MembersField> field;
  if (type_name) {
    if (auto info = type_info(*type_name); info && info->members) field = info->members;
  }
  if (!field) {
    std::optional<std::string> found_name;
    auto types = registry_->types.read_or_panic(kTypesPoisoned);
    for (const auto& [name, info] : *types) {
      if (!info.members) continue;
      const cbor::Value* list = document.get(info.members->field);
      if (list && list->is_array()) {
        field = info.members;
        found_name = name;
        break;
      }
    }
    // The keys begin with the type name, so it has to be that of the type whose field was found.
    if (field) type_name = found_name;
  }
  if (member_resolver) {
    auto keys = member_resolver->document_keys(document, id, type_name,
                                               field ? field->roles : std::vector<std::string>{});
    // An empty result from the resolver falls through to the document's own list, unlike in
    // access_keys.
    if (!keys.empty()) return keys;
  }
  if (!field) return {};
  auto members = members_from_array(document, *field);
  return member_access_keys(members && !members->empty(), type_name.value_or(""), id, field->roles);
}

// An unknown type has no temporal fields, so changes to its documents give no render operations.
std::vector<TemporalField> DocumentStore::temporal_fields(const std::string& type) const {
  auto info = type_info(type);
  return info ? info->temporal : std::vector<TemporalField>{};
}

// A null `previous` stands for a document that is new and a null `current` for one that is gone.
// Operations come out in the order of the type's temporal fields, and an error in one field
// discards those gathered so far.
Result<std::vector<RenderOp>, StoreError> DocumentStore::render_ops_for_change(
    const std::string& type, const Hash& root, const Document* previous, const Document* current,
    std::int64_t time, const std::optional<Bytes>& actor) const {
  std::vector<RenderOp> ops;
  for (const auto& field : temporal_fields(type)) {
    const cbor::Value* before = previous ? previous->get(field.field) : nullptr;
    const cbor::Value* after = current ? current->get(field.field) : nullptr;
    auto field_ops = temporal_field_ops(field, root, before, after, time, actor);
    if (!field_ops) return err(StoreError(std::move(field_ops).error()));
    for (auto& op : field_ops.value()) ops.push_back(std::move(op));
  }
  return ops;
}

// Passes the document as the previous state with nothing after it, so the result archives its
// temporal items and inserts none. A null document gives no operations.
Result<std::vector<RenderOp>, StoreError> DocumentStore::render_ops_for_document(
    const std::string& type, const Hash& root, const Document* document, std::int64_t time,
    const std::optional<Bytes>& actor) const {
  return render_ops_for_change(type, root, document, nullptr, time, actor);
}

}  // namespace velk::document
