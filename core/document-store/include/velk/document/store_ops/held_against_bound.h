// What the store weighs against a contact's bound beside what it is charged.
#pragma once

#include <cstdint>

#include "velk/document/store.h"

namespace velk::document {

// The growth `peer`'s renders owe and the room it has set aside for
// renders not charged yet: what a bound check adds to its charge.
std::uint64_t held_against_bound(const DocumentStore& store, const Bytes& peer);

}  // namespace velk::document
