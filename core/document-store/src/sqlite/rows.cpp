#include "rows.h"

#include <fmt/format.h>

#include "velk/document/json_form.h"

namespace velk::document::sqlite {

Result<Hash, std::string> hash_from_blob(const Bytes& blob) {
  auto h = Hash::from_bytes(blob);
  if (!h) return err(fmt::format("hash blob wrong length: {}", blob.size()));
  return *h;
}

Result<std::optional<Hash>, std::string> opt_hash_from_blob(const std::optional<Bytes>& blob) {
  if (!blob) return std::optional<Hash>{};
  auto h = hash_from_blob(*blob);
  if (!h) return err(std::move(h).error());
  return std::optional<Hash>(*h);
}

Result<Document, std::string> document_from_json(const std::string& text,
                                                 const char* json_prefix,
                                                 const char* map_prefix) {
  auto value = json_string_to_cbor(text);
  if (!value) return err(fmt::format("{}{}", json_prefix, value.error().display()));
  auto doc = Document::from_value(std::move(value).value());
  if (!doc) return err(fmt::format("{}{}", map_prefix, doc.error().display()));
  return std::move(doc).value();
}

Result<std::string, std::string> document_to_json(const Document& doc) {
  auto text = cbor_to_json_string(doc.value());
  if (!text) return err(fmt::format("doc to json: {}", text.error().display()));
  return std::move(text).value();
}

}  // namespace velk::document::sqlite
