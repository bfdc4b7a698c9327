/*
 * Wraps the CBOR library's encoder and decoder for the document model. Both ways of encoding share
 * one size limit, and each failure leaves as a CborError, so callers need not know the library's
 * own error types.
 */
#include "velk/document/cbor.h"

#include "canonical_bytes.h"
#include "velk/cbor/canonical.h"
#include "velk/cbor/codec.h"

namespace velk::document {

namespace {

// Oversized keeps the size as a number; other kinds are reduced to their message.
CborError from_canonical_error(const cbor::CanonicalError& e) {
  if (e.kind == cbor::CanonicalError::Kind::Oversized) return CborError::oversized(e.size);
  return CborError::encode(e.message);
}

}  // namespace

Result<std::vector<std::uint8_t>, CborError> to_canonical_cbor(const cbor::Value& v) {
  auto out = cbor::to_canonical_cbor(v, kMaxCanonicalSize);
  if (!out) return err(from_canonical_error(out.error()));
  return std::move(out).value();
}

// The encoder reads the value in place, so giving it up saves nothing more.
Result<std::vector<std::uint8_t>, CborError> to_canonical_cbor_consuming(cbor::Value v) {
  // The qualifier selects the size-limited wrapper above; argument-dependent lookup would also
  // find the library's function of the same name.
  return document::to_canonical_cbor(v);
}

Result<std::vector<std::uint8_t>, CborError> canonical_map_bytes(
    std::span<const cbor::Entry* const> entries) {
  auto out = cbor::to_canonical_cbor_map(entries, kMaxCanonicalSize);
  if (!out) return err(from_canonical_error(out.error()));
  return std::move(out).value();
}

Result<cbor::Value, CborError> read_cbor(std::span<const std::uint8_t> in) {
  auto v = cbor::decode(in, cbor::DecodeOptions{cbor::kDefaultMaxDepth});
  if (!v) return err(CborError::decode(v.error().message()));
  return std::move(v).value();
}

}  // namespace velk::document
