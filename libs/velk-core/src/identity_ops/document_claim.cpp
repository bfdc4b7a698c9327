/*
 * Parses the signed claim of a document entry and accepts it in one exact encoding only. The
 * fields are read through the CBOR walker into a claim, which is encoded again and compared with
 * the input byte for byte, so the encoder here defines what is accepted.
 */
#include "document_claim.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "../identity/cbor_walk.h"
#include "velk/cbor/writer.h"

namespace {

constexpr std::string_view kIntent = "intent";
constexpr std::string_view kCreate = "create";
constexpr std::string_view kEdit = "edit";
constexpr std::string_view kType = "type";
constexpr std::string_view kRoot = "root";
constexpr std::string_view kTime = "time";

// The canonical bytes of `claim`, as the document store encodes it.
std::vector<uint8_t> encode(const velk_document_claim& claim) {
  std::vector<uint8_t> out;
  velk::cbor::Writer w(out);
  // Both branches write two keys and share the intent, which makes three. The order of the keys is
  // part of the comparison, so moving one would refuse claims in the present form.
  w.begin_map(3);
  if (claim.kind == velk_document_claim::intent::edit) {
    w.text(kRoot);
    w.bytes(claim.root);
    w.text(kTime);
    w.int64(claim.time);
  } else {
    w.text(kTime);
    w.int64(claim.time);
    w.text(kType);
    w.text(claim.type);
  }
  w.text(kIntent);
  w.text(claim.kind == velk_document_claim::intent::edit ? kEdit : kCreate);
  // A failed writer gives no bytes, which cannot match an input that held the fields, so the parse
  // refuses it.
  return w.ok() ? out : std::vector<uint8_t>{};
}

}  // namespace

std::optional<velk_document_claim> velk_document_claim_parse(std::span<const uint8_t> bytes) {
  auto root = velk_walk::root(bytes.data(), bytes.size());
  if (!root) return std::nullopt;
  auto intent = velk_walk::get(*root, kIntent);
  auto intent_text = intent ? velk_walk::text(*intent) : std::nullopt;
  auto time = velk_walk::get(*root, kTime);
  auto time_value = time ? velk_walk::integer(*time) : std::nullopt;
  // CBOR integers reach past int64 both ways, so the range is tested before the cast: 2^63, for
  // example, is refused instead of turning negative.
  if (!intent_text || !time_value || *time_value < std::numeric_limits<int64_t>::min() ||
      *time_value > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  velk_document_claim claim;
  claim.time = static_cast<int64_t>(*time_value);
  if (*intent_text == kEdit) {
    claim.kind = velk_document_claim::intent::edit;
    auto r = velk_walk::get(*root, kRoot);
    if (!r || !velk_walk::bytes_exact(*r, claim.root.data(), claim.root.size())) return std::nullopt;
  } else if (*intent_text == kCreate) {
    auto t = velk_walk::get(*root, kType);
    auto type = t ? velk_walk::text(*t) : std::nullopt;
    if (!type) return std::nullopt;
    claim.type = std::string(*type);
  } else {
    return std::nullopt;
  }
  // Whatever the walk read, only the one encoding of those fields counts:
  // no second reading of these bytes can see another claim.
  const std::vector<uint8_t> canonical = encode(claim);
  if (canonical.size() != bytes.size() || !std::equal(canonical.begin(), canonical.end(), bytes.begin())) {
    return std::nullopt;
  }
  return claim;
}
