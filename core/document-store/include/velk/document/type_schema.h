// TypeSchema: how an application declares a document type (fields, typed
// write rules with display settings, share settings). Plain data; copies are
// deep. The registry keeps each schema unchanged once registered.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/document/editing/permission_expr.h"
#include "velk/document/timestamp_names.h"

namespace velk::document {

// Language code -> text.
using LocalizedText = std::map<std::string, std::string>;

enum class FieldKind { String, Number, Boolean, Uid, Hash, Date, Array, Object, Enum };

// "string", "number", ... as the kinds are named outside.
const char* field_kind_name(FieldKind kind);

struct MemberSettings {
  std::string id_key;
  std::optional<std::string> role_key;
  std::optional<std::vector<std::string>> roles;
  bool operator==(const MemberSettings&) const = default;
};

struct TemporalSettings {
  std::string table;
  std::string key;
  bool operator==(const TemporalSettings&) const = default;
};

struct FieldSpec;
using FieldMap = std::map<std::string, FieldSpec>;  // ascending byte order

// A value held behind a pointer so that FieldSpec can nest; copies deep.
template <typename T>
class Boxed {
 public:
  Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : p_(std::make_unique<T>(*other.p_)) {}
  Boxed& operator=(const Boxed& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(Boxed&&) noexcept = default;

  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  bool operator==(const Boxed& other) const { return *p_ == *other.p_; }

 private:
  std::unique_ptr<T> p_;  // never null, except after a move
};

// The item rule of an array field: one nested spec, or the properties of a
// map element. Held behind a pointer because FieldSpec nests; copies deep.
class ItemsSpec {
 public:
  enum class Kind { Schema, Properties };

  static ItemsSpec schema(FieldSpec spec);
  static ItemsSpec properties(FieldMap props);

  ItemsSpec(const ItemsSpec& other);
  ItemsSpec& operator=(const ItemsSpec& other);
  ItemsSpec(ItemsSpec&&) noexcept = default;
  ItemsSpec& operator=(ItemsSpec&&) noexcept = default;
  ~ItemsSpec();

  Kind kind() const { return kind_; }
  const FieldSpec& spec() const;  // Schema
  const FieldMap& props() const;  // Properties
  bool operator==(const ItemsSpec& other) const;

 private:
  ItemsSpec() = default;
  Kind kind_ = Kind::Schema;
  std::unique_ptr<FieldSpec> spec_;
  std::unique_ptr<FieldMap> props_;
};

struct FieldSpec {
  FieldKind kind = FieldKind::String;
  bool required = false;
  std::optional<LocalizedText> label;
  std::optional<LocalizedText> description;
  std::optional<LocalizedText> placeholder;
  std::optional<std::string> icon;
  std::optional<std::uint64_t> max_length;  // "maxLength"
  std::optional<std::uint64_t> min_length;  // "minLength"
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<std::string> pattern;
  std::optional<std::vector<std::string>> values;
  std::optional<std::string> ref_doc;  // "refDoc"
  std::optional<Boxed<FieldMap>> properties;
  std::optional<ItemsSpec> items;
  std::optional<MemberSettings> members;
  std::optional<TemporalSettings> temporal;

  static FieldSpec of(FieldKind k, bool req = false) {
    FieldSpec s;
    s.kind = k;
    s.required = req;
    return s;
  }
  bool operator==(const FieldSpec&) const = default;
};

struct TypeMeta {
  LocalizedText label;
  std::optional<LocalizedText> description;
  std::optional<std::string> icon;
  bool operator==(const TypeMeta&) const = default;
};

enum class Category { Content, Settings, Access, Danger };

struct RuleSpec {
  PermissionExpr allow;
  std::optional<LocalizedText> label;
  std::optional<LocalizedText> description;
  std::optional<std::string> icon;
  std::optional<Category> category;
  std::optional<LocalizedText> confirm;
  bool operator==(const RuleSpec&) const = default;
};

struct FieldRuleSpec {
  PermissionExpr allow;
  std::optional<LocalizedText> label;
  std::optional<LocalizedText> description;
  std::optional<std::string> icon;
  std::optional<Category> category;
  std::optional<LocalizedText> confirm;
  std::optional<std::map<std::string, cbor::Value>> unless;  // path -> value
  std::optional<RuleSpec> add;
  std::optional<RuleSpec> remove;
  bool immutable = false;
  bool operator==(const FieldRuleSpec&) const = default;
};

struct ChildRuleSpec {
  std::optional<RuleSpec> create;
  std::optional<RuleSpec> delete_;  // "delete"
  std::map<std::string, FieldRuleSpec> fields;
  bool operator==(const ChildRuleSpec&) const = default;
};

struct TypeWriteRules {
  std::optional<RuleSpec> delete_;  // "delete"
  std::map<std::string, ChildRuleSpec> children;
  std::map<std::string, FieldRuleSpec> fields;
  bool operator==(const TypeWriteRules&) const = default;
};

enum class ShareRef { Parent, Target };
enum class ShareLicense { Srl, CcBy, Private };  // "SRL", "CC-BY", "PRIVATE"

struct TypeShareSettings {
  std::optional<LocalizedText> description;
  bool private_ = false;  // "private"
  std::optional<ShareRef> ref;
  std::optional<ShareLicense> license;
  bool operator==(const TypeShareSettings&) const = default;
};

struct TypeSchema {
  std::string name;
  TypeMeta meta;
  FieldMap fields;
  TypeWriteRules write;
  std::optional<TypeShareSettings> share;
  bool operator==(const TypeSchema&) const = default;
};

}  // namespace velk::document
