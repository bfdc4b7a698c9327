// UTF-8 well-formedness (RFC 3629): no overlong forms, no surrogates,
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::cbor {

bool is_valid_utf8(const uint8_t* p, size_t n);

}  // namespace velk::cbor
