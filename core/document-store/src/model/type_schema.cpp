/*
 * Names the field kinds and gives ItemsSpec value semantics over heap storage. An ItemsSpec made
 * by a factory holds one FieldSpec or one FieldMap, and kind_ says which; copying and comparing go
 * through to that object.
 */
#include "velk/document/type_schema.h"

namespace velk::document {

const char* field_kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::String: return "string";
    case FieldKind::Number: return "number";
    case FieldKind::Boolean: return "boolean";
    case FieldKind::Uid: return "uid";
    case FieldKind::Hash: return "hash";
    case FieldKind::Date: return "date";
    case FieldKind::Array: return "array";
    case FieldKind::Object: return "object";
    case FieldKind::Enum: return "enum";
  }
  return "";
}

ItemsSpec ItemsSpec::schema(FieldSpec spec) {
  ItemsSpec s;
  s.kind_ = Kind::Schema;
  s.spec_ = std::make_unique<FieldSpec>(std::move(spec));
  return s;
}

ItemsSpec ItemsSpec::properties(FieldMap props) {
  ItemsSpec s;
  s.kind_ = Kind::Properties;
  s.props_ = std::make_unique<FieldMap>(std::move(props));
  return s;
}

// Clones whichever object is set, so each copy owns its own.
ItemsSpec::ItemsSpec(const ItemsSpec& other) : kind_(other.kind_) {
  if (other.spec_) spec_ = std::make_unique<FieldSpec>(*other.spec_);
  if (other.props_) props_ = std::make_unique<FieldMap>(*other.props_);
}

ItemsSpec& ItemsSpec::operator=(const ItemsSpec& other) {
  // The temporary selects move assignment; without that overload this line would call itself
  // without end.
  if (this != &other) *this = ItemsSpec(other);
  return *this;
}

ItemsSpec::~ItemsSpec() = default;

// The caller must check the kind first: the pointer of the other kind is null.
const FieldSpec& ItemsSpec::spec() const { return *spec_; }
const FieldMap& ItemsSpec::props() const { return *props_; }

bool ItemsSpec::operator==(const ItemsSpec& other) const {
  if (kind_ != other.kind_) return false;
  // Equal kinds mean the same pointer is set on both sides, and contents are compared, not
  // addresses.
  return kind_ == Kind::Schema ? *spec_ == *other.spec_ : *props_ == *other.props_;
}

}  // namespace velk::document
