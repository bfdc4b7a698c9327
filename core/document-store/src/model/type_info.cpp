/*
 * Reduces a schema to what a TypeInfo holds: its temporal fields, its members field and the
 * timestamp names passed in.
 */
#include "velk/document/type_info.h"

#include "velk/document/type_schema.h"

namespace velk::document {

TypeInfo TypeInfo::from_schema(const TypeSchema& schema, const TimestampNames& timestamps) {
  TypeInfo info;
  for (const auto& [name, spec] : schema.fields) {
    if (spec.temporal) info.temporal.push_back({name, spec.temporal->table, spec.temporal->key});
  }
  info.members = find_members_field(schema);
  info.timestamps = timestamps;
  return info;
}

// The first Array field with member settings wins, in the iteration order of schema.fields;
// nullopt means that no field qualifies.
std::optional<MembersField> find_members_field(const TypeSchema& schema) {
  for (const auto& [name, spec] : schema.fields) {
    if (spec.kind != FieldKind::Array || !spec.members) continue;
    const MemberSettings& m = *spec.members;
    MembersField field;
    field.field = name;
    field.id_key = m.id_key;
    field.role_key = m.role_key;
    // An empty role list that was set is kept: the three defaults stand in for absent roles.
    field.roles = m.roles ? *m.roles : std::vector<std::string>{"owner", "admin", "member"};
    return field;
  }
  return std::nullopt;
}

}  // namespace velk::document
