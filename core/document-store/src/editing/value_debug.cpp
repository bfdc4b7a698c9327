/*
 * Builds the text that error messages show for an offending value, pairing a name chosen from its
 * kind with the CBOR library's diagnostic notation; null returns early, having no content to add.
 */
#include "value_debug.h"

namespace velk::document {

std::string value_debug(const cbor::Value& v) {
  using K = cbor::Value::Kind;
  const char* name = "";
  switch (v.kind()) {
    case K::Integer: name = "Integer"; break;
    case K::Bytes: name = "Bytes"; break;
    case K::Float: name = "Float"; break;
    case K::Text: name = "Text"; break;
    case K::Bool: name = "Bool"; break;
    case K::Null: return "Null";
    case K::Tag: name = "Tag"; break;
    case K::Array: name = "Array"; break;
    case K::Map: name = "Map"; break;
  }
  return std::string(name) + "(" + cbor::diagnostic(v) + ")";
}

}  // namespace velk::document
