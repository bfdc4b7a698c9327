#include "velk/document/cbor.h"

#include "velk/cbor/canonical.h"
#include "velk/cbor/codec.h"

namespace velk::document {

Result<std::vector<std::uint8_t>, CborError> to_canonical_cbor(const cbor::Value& v) {
  return to_canonical_cbor_consuming(cbor::Value(v));
}

Result<std::vector<std::uint8_t>, CborError> to_canonical_cbor_consuming(cbor::Value v) {
  auto out = cbor::encode(cbor::canonicalize(std::move(v)));
  if (!out) return err(CborError::encode(out.error()));
  if (out->size() > kMaxCanonicalSize) return err(CborError::oversized(out->size()));
  return std::move(out).value();
}

Result<cbor::Value, CborError> read_cbor(std::span<const std::uint8_t> in) {
  auto v = cbor::decode(in, cbor::DecodeOptions{cbor::kDefaultMaxDepth});
  if (!v) return err(CborError::decode(v.error().message()));
  return std::move(v).value();
}

}  // namespace velk::document
