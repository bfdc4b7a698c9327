// The pragmas the shim answers through SQLITE_FCNTL_PRAGMA on a main file:
// key, cipher_version, cipher_provider, cipher_provider_version,
// cipher_fips_status and cipher_add_random.
#pragma once

#include "crypt_file.h"

namespace velk::dbcrypt {

// `args` is SQLite's pragma array: [0] result or error text (out), [1] the
// pragma name, [2] its value or null. Returns SQLITE_NOTFOUND for any other
// pragma, SQLITE_OK when answered, or an error code with the text in [0].
int answer_cipher_pragma(CryptFile& file, char** args);

}  // namespace velk::dbcrypt
