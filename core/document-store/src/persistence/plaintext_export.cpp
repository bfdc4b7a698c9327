// export_plaintext: ATTACH a new plain file, copy with sqlcipher_export,
// DETACH.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "velk/document/db_key.h"

namespace velk::document {
namespace {

// UTF-8 with every ill-formed sequence (its longest valid prefix) replaced
// by U+FFFD.
std::string lossy_utf8(std::string_view in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += in[i++];
      continue;
    }
    int length = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF start no sequence: length stays 0 and the byte is
    // replaced alone.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      // The narrowed second byte shuts out overlong forms (after E0 and F0), surrogates (after ED)
      // and code points above U+10FFFF (after F4).
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Counts the accepted bytes, lead included, so i moves on by at least one. For E2 82 41 it
    // stops at 2: one U+FFFD replaces E2 82, and 41 is read next as a character of its own.
    std::size_t valid = 1;
    while (length > 0 && valid < static_cast<std::size_t>(length) && i + valid < in.size()) {
      const auto c = static_cast<unsigned char>(in[i + valid]);
      const bool ok = valid == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (length > 0 && valid == static_cast<std::size_t>(length)) {
      out.append(in.substr(i, valid));
    } else {
      out += kReplacement;
    }
    i += valid;
  }
  return out;
}

DatabaseError cannot_create(const std::string& path, int error) {
  return DatabaseError{SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                       (error == EEXIST ? "plaintext export refused: " + path + " already exists"
                                        : "cannot create plaintext export " + path + ": " +
                                              std::strerror(error))};
}

Result<void, DatabaseError> attach(sqlite3* db, const std::string& path) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS plaintext KEY '';", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    return err(last_database_error(db));
  }
  // Binding the path means quotes in it need no escaping.
  sqlite3_bind_text(stmt, 1, path.c_str(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(stmt);
  Result<void, DatabaseError> result;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) result = err(last_database_error(db));
  sqlite3_finalize(stmt);
  return result;
}

Result<void, DatabaseError> copy(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT sqlcipher_export('plaintext');", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    return err(last_database_error(db));
  }
  const int rc = sqlite3_step(stmt);
  Result<void, DatabaseError> result;
  // The SELECT yields a row once the export function has run, so SQLITE_ROW is the success case
  // here and a first step that ends without a row is an error.
  if (rc == SQLITE_DONE) {
    result = err(DatabaseError{SQLITE_ERROR, SQLITE_ERROR, std::string("Query returned no rows")});
  } else if (rc != SQLITE_ROW) {
    result = err(last_database_error(db));
  }
  sqlite3_finalize(stmt);
  return result;
}

}  // namespace

// Runs in a fixed order: create the file, attach it, copy, detach. Once the file has been created
// here, each failure path deletes it again, while a file that was already there is refused and
// left alone.
Result<void, DatabaseError> export_plaintext(sqlite3* db, const std::filesystem::path& path) {
  // An absolute path is never taken for a URI ("file:...") or ":memory:".
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // The same text goes to open, ATTACH and unlink, so all three name one file. If absolute()
  // fails, the path is used as given.
  const std::string text = lossy_utf8((ec ? path : absolute).native());

  // Merging into an unknown database would be a wrong copy, and the copy
  // holds every document in clear: create it new, for the owner only.
  const int fd = ::open(text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(cannot_create(text, errno));
  const int chmod_rc = ::fchmod(fd, 0600);  // whatever the umask
  // Saved now because close may change errno.
  const int chmod_errno = errno;
  ::close(fd);
  if (chmod_rc != 0) {
    ::unlink(text.c_str());
    return err(cannot_create(text, chmod_errno));
  }

  if (auto attached = attach(db, text); !attached) {
    ::unlink(text.c_str());
    return attached;
  }
  Result<void, DatabaseError> copied = copy(db);
  Result<void, DatabaseError> result = copied;
  // Runs after a failed copy too, so that the schema name does not stay attached to the caller's
  // connection. If DETACH fails as well, its error replaces that of the copy.
  if (sqlite3_exec(db, "DETACH DATABASE plaintext;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    result = err(last_database_error(db));
  }
  // A complete copy whose DETACH failed is deleted too: the file remains only when success is
  // returned.
  if (!result) ::unlink(text.c_str());
  return result;
}

}  // namespace velk::document
