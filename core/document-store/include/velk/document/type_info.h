// TypeInfo: the compact descriptor the store derives from a type's schema
// at registration (temporal fields, member list, timestamp names).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velk/document/timestamp_names.h"

namespace velk::document {

struct TypeSchema;

// An array field whose elements render into a temporal table.
struct TemporalField {
  std::string field;  // the array field's name
  std::string table;  // temporal table name (before sql_identifier)
  std::string key;    // the element entry that identifies an element
  bool operator==(const TemporalField&) const = default;
};

// The array field holding a document's member list.
struct MembersField {
  std::string field;
  std::string id_key;
  std::vector<std::string> roles;  // most powerful first
  std::optional<std::string> role_key;
  bool operator==(const MembersField&) const = default;
};

struct TypeInfo {
  std::vector<TemporalField> temporal;  // ascending field name
  std::optional<MembersField> members;
  TimestampNames timestamps;

  static TypeInfo from_schema(const TypeSchema& schema, const TimestampNames& timestamps);
  bool operator==(const TypeInfo&) const = default;
};

// First array field (ascending name) with member settings; roles default to
// owner, admin, member when the field declares none.
std::optional<MembersField> find_members_field(const TypeSchema& schema);

}  // namespace velk::document
