// The vault's secure random source: the getrandom system call, or
// /dev/urandom (once /dev/random has become readable) on kernels without it.
// The choice is made once per process, safely under concurrent first use.
#pragma once

#include <cstddef>
#include <span>

#include "velk/keyslots/secret_bytes.h"

namespace velk::keyslots {

// Fills the whole of `out`; returns 0, or the errno of the failure (for a
// call that returned no bytes, EIO). An empty span consults nothing.
int try_fill_random(std::span<std::byte> out);

// Fills the whole of `out`. A failing random source is not recoverable: the
// process stops with "OS randomness: <system error>" on standard error, so
// no partial key or nonce is ever used.
void fill_random(std::span<std::byte> out);

// 32 fresh random bytes (a new vault master key); stops like fill_random.
Key32 random_key();

}  // namespace velk::keyslots
