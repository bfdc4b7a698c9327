#include "cipher_pragmas.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "provider.h"
#include "velk/dbcrypt/dbcrypt.h"

namespace velk::dbcrypt {
namespace {

bool named(const char* name, const char* want) { return sqlite3_stricmp(name, want) == 0; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the blob-literal text x'<hex>' into `out`. False when `text` is
// not one.
bool decode_blob_literal(const char* text, std::vector<std::uint8_t>& out) {
  const std::size_t n = std::strlen(text);
  // The length test comes first so that one quote cannot serve as both opening and closing one.
  // Text x'0aff' has n = 7 and gives (7 - 3) / 2 = 2 bytes; x'' is accepted and gives none.
  if (n < 3 || (text[0] != 'x' && text[0] != 'X') || text[1] != '\'' || text[n - 1] != '\'' ||
      (n - 3) % 2 != 0) {
    return false;
  }
  out.resize((n - 3) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 + 2 * i]);
    const int lo = hex_value(text[3 + 2 * i]);
    // `out` may be partly filled by now, so a caller decoding a secret has to wipe it on failure
    // as well.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

int answer(char** args, const char* text) {
  // SQLite releases this text with sqlite3_free, so it has to come from SQLite's own allocator.
  args[0] = sqlite3_mprintf("%s", text);
  return args[0] != nullptr ? SQLITE_OK : SQLITE_NOMEM;
}

int fail(char** args, const char* text) {
  args[0] = sqlite3_mprintf("%s", text);
  return SQLITE_ERROR;
}

int apply_key(CryptFile& file, char** args) {
  const char* value = args[2];
  if (file.db == nullptr || !file.state) {
    return fail(args, "PRAGMA key is only supported on a connection's main database");
  }
  if (value == nullptr) return fail(args, "PRAGMA key needs a value");
  if (value[0] == '\0') return SQLITE_OK;  // an empty key leaves the file plain
  std::vector<std::uint8_t> bytes;
  const bool raw = decode_blob_literal(value, bytes) && bytes.size() == format::kKeySize;
  if (raw) {
    std::uint8_t key[format::kKeySize];
    std::memcpy(key, bytes.data(), sizeof key);
    file.state->codec = std::make_unique<PageCodec>(key);
    // A sealed page held for a checkpoint belongs to the previous codec; main_write must not pass
    // it through under the new one.
    file.state->checkpoint.pending = false;
    wipe(key, sizeof key);
  }
  // Runs before the error return, so rejected key text that decoded in part is wiped too.
  wipe(bytes.data(), bytes.size());
  if (!raw) return fail(args, "PRAGMA key takes a raw 32-byte key: x'<64 hex digits>'");
  // A new database must leave room for IV and HMAC in every page; for an
  // existing one SQLite reads the reserve from page 1 and ignores this.
  int reserve = format::kReserve;
  sqlite3_file_control(file.db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  return SQLITE_OK;
}

int add_random(char** args) {
  std::vector<std::uint8_t> bytes;
  if (args[2] == nullptr || !decode_blob_literal(args[2], bytes)) {
    return fail(args, "PRAGMA cipher_add_random takes x'<hex digits>'");
  }
  if (provider().add_random(nullptr, bytes.data(), static_cast<int>(bytes.size())) !=
      kCipherOk) {
    return fail(args, "cipher provider refused the random bytes");
  }
  return SQLITE_OK;
}

}  // namespace

int answer_cipher_pragma(CryptFile& file, char** args) {
  const char* name = args[1];
  if (named(name, "key")) return apply_key(file, args);
  if (named(name, "cipher_version")) return answer(args, kCipherVersion);
  if (named(name, "cipher_provider")) return answer(args, provider().get_provider_name(nullptr));
  if (named(name, "cipher_provider_version")) {
    return answer(args, provider().get_provider_version(nullptr));
  }
  if (named(name, "cipher_fips_status")) {
    args[0] = sqlite3_mprintf("%d", provider().fips_status(nullptr));
    return args[0] != nullptr ? SQLITE_OK : SQLITE_NOMEM;
  }
  if (named(name, "cipher_add_random")) return add_random(args);
  // Only a differing size is refused; a query or 4096 itself falls through to SQLite.
  if (named(name, "page_size") && args[2] != nullptr && file.keyed() &&
      std::atoi(args[2]) != format::kPageSize) {
    return fail(args, "an encrypted database keeps a page size of 4096");
  }
  return SQLITE_NOTFOUND;
}

}  // namespace velk::dbcrypt
