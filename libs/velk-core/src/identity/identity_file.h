// Encoding and decoding of velk_identity_db.cbor: definite lengths, shortest
// integers, keys in a fixed order (see identity_format.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "velk/core/identity/identity.h"

// Encodes the records into `out` (at most 256 KiB); false when they do not fit.
bool velk_identity_file_encode(const std::list<velk_identity>& records, std::vector<uint8_t>& out);

// Decodes a whole file. False for a malformed file: not one well-formed
// item, a root that is not a map, or a signer count outside 0..16; `why` then
// says which. Elements and entries of the wrong type are skipped.
bool velk_identity_file_decode(const uint8_t* bytes, size_t length,
                               std::vector<velk_identity>& out, std::string& why);
