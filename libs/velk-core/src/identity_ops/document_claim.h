// The claim a document entry is signed with, as the document store writes
// it: canonical CBOR of {"intent": "create", "type": text, "time": int} for
// a document's first entry, or {"intent": "edit", "root": 32 bytes, "time":
// int} for a later one (keys in canonical order: "root"/"time"/"type" before
// "intent"). Only these exact bytes are a document claim.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "velk/core/identity/identity.h"

struct velk_document_claim {
  enum class intent { create, edit };
  intent kind = intent::create;
  std::string type;  // create
  velk_id32 root{};  // edit
  int64_t time = 0;
};

// The claim these bytes are, or nullopt when they are anything but the
// canonical encoding of one (other keys, another order, a repeated key,
// indefinite lengths, tags, non-shortest heads, trailing bytes).
std::optional<velk_document_claim> velk_document_claim_parse(std::span<const uint8_t> bytes);
