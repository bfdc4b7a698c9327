// The cipher provider table every page operation goes through, set up once
// by install() the way the engine sets up its default provider.
#pragma once

#include "velk/dbcrypt/cipher_provider.h"

namespace velk::dbcrypt {

// Fills the table with `setup` and checks it (AES-256 key, 16-byte IV and block, 64-byte
// SHA-512 tag). Returns false when the provider does not fit the page
// format. Called once, under install()'s once-flag.
bool setup_provider(cipher_provider_setup_fn setup);

// The table; valid only after setup_provider() returned true.
const cipher_provider& provider();

}  // namespace velk::dbcrypt
