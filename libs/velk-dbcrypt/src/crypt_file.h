// The shim's file object: wraps a file of the underlying VFS and encrypts
// the pages of a keyed database's main file, rollback journal and WAL.
//
// SQLite allocates the object (vfs.szOsFile bytes); the underlying file
// lives right behind it in the same block. Every file of a connection is
// used by one thread at a time (SQLite's own rule), so the object needs no
// lock; the key state is shared by the main file with its journal and WAL.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "log_checksums.h"
#include "page_codec.h"

namespace velk::dbcrypt {

enum class FileKind { Main, Journal, Wal, Other };

// A checkpoint copies pages from the WAL into the main file at the same
// page numbers. A sealed frame is already a valid sealed page for its page
// number, so while SQLite copies, WAL page reads hand over the sealed bytes
// as they are and the main-file write that follows stores them unchanged:
// no decryption and no re-encryption per checkpointed page. Whatever the
// frames hold is still authenticated when the main file is read.
struct CheckpointCopy {
  // Between SQLITE_FCNTL_CKPT_START and CKPT_DONE (or the release of a
  // shared-memory lock, which ends any checkpoint, even a failed one).
  bool active = false;
  // The sealed page handed out by the last WAL read, until the main-file
  // write of exactly these bytes takes it.
  bool pending = false;
  std::vector<std::uint8_t> sealed;
};

// Key state of one main database file, shared with its journal and WAL.
struct CipherState {
  explicit CipherState(sqlite3_file* main_file) : main(main_file) {}

  // Makes sure the codec has the file's salt: read from the first 16 bytes
  // of the main file, or fresh for an empty file.
  int ensure_salt();

  sqlite3_file* main;                // the underlying main file
  std::unique_ptr<PageCodec> codec;  // null while the file is plain
  // The last read of page 1, from the main file or the WAL, did not come
  // back as a database under this connection's key (or, unkeyed, did not
  // start with SQLite's magic); a WAL is then kept.
  bool page1_rejected = false;
  CheckpointCopy checkpoint;
};

struct CryptFile {
  sqlite3_file base;  // pMethods: the shim's methods
  FileKind kind = FileKind::Other;
  std::shared_ptr<CipherState> state;  // Main: its own; Journal/Wal: the main's
  sqlite3* db = nullptr;                // Main: the connection, bound on open
  const char* name = nullptr;           // Main: its registry key
  // The page number that goes with the page image at `pgno_offset` in a
  // journal or WAL, seen in the write or read just before.
  std::int64_t pgno_offset = -1;
  std::uint32_t pgno = 0;
  std::vector<std::uint8_t> scratch;  // one page
  std::vector<std::uint8_t> partial;  // Main: one page, for reads of part of a page

  // Log checksums over the stored bytes (log_checksums.h).
  // WAL: the frame header written last, until its page lets the shim put
  // the stored checksum into it (or, for a header SQLite rewrites alone,
  // until the next header, sync, read or close checksums the page on disk).
  std::int64_t wal_header_off = -1;
  std::uint8_t wal_header[24] = {};
  // WAL recovery reads the frames in order: SQLite's plain-page chain so
  // far, and the offset of the frame that continues it.
  std::int64_t wal_plain_next = -1;
  WalChecksum wal_plain;
  // Journal: where the header read last starts and its nonce; the sampled
  // sums of the record page written or read last, plain and stored.
  std::int64_t journal_header_off = -1;
  std::optional<std::uint32_t> journal_nonce;
  std::int64_t journal_page_off = -1;
  std::uint32_t journal_plain_sum = 0;
  std::uint32_t journal_stored_sum = 0;

  sqlite3_file* real();
  bool keyed() const { return state && state->codec; }
};

// Size of CryptFile rounded up so the underlying file behind it is aligned.
std::size_t crypt_file_header_size();

// Opens `name` through `real_vfs` into `file` (a block of szOsFile bytes)
// and puts the shim's methods on it. A journal or WAL finds the key state of
// the main file it belongs to.
int open_crypt_file(sqlite3_vfs* real_vfs, const char* name, sqlite3_file* file, int flags,
                    int* out_flags);

// The CryptFile behind a connection's main file, or null when the file was
// not opened through the shim.
CryptFile* as_crypt_file(sqlite3_file* file);

}  // namespace velk::dbcrypt
