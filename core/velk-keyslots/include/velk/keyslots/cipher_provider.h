// The vault's implementation of the encryption layer's crypto provider
// table (velk/dbcrypt/cipher_provider.h): OpenSSL for AES, HMAC and PBKDF2,
// the vault's random source. The provider keeps no state; keys arrive with
// each call and every entry is safe on any thread at once.
#pragma once

#include "velk/dbcrypt/cipher_provider.h"

namespace velk::keyslots {

using dbcrypt::cipher_provider;
using dbcrypt::kCipherDecrypt;
using dbcrypt::kCipherEncrypt;
using dbcrypt::kCipherError;
using dbcrypt::kCipherHmacSha1;
using dbcrypt::kCipherHmacSha256;
using dbcrypt::kCipherHmacSha512;
using dbcrypt::kCipherOk;

// Fills all eighteen entries of `table`. Returns 1 when `table` is null,
// else 0. The table must outlive every engine call through it. This is the
// setup function the vault hands to dbcrypt::install().
int cipher_provider_setup(cipher_provider* table);

// Installs the encryption layer with this provider (dbcrypt::install).
int install_database_cipher();

}  // namespace velk::keyslots
