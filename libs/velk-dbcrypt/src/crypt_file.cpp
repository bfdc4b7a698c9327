#include "crypt_file.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "cipher_pragmas.h"
#include "page_format.h"

namespace velk::dbcrypt {
namespace {

constexpr int kPage = format::kPageSize;
constexpr std::int64_t kWalFrameSize = format::kWalFrameHeaderSize + kPage;

// Main files by the name pointer SQLite opened them with: the pager hands
// its journal and WAL names out of the same allocation, so
// sqlite3_filename_database() on them gives back exactly this pointer.
// Never destroyed: a connection may still close on another thread while the
// process runs its exit-time destructors.
std::mutex& g_registry_mutex = *new std::mutex;
std::map<const char*, CryptFile*>& g_registry = *new std::map<const char*, CryptFile*>;

std::uint32_t read_be32(const std::uint8_t* p) { return load_be32(p); }

const sqlite3_io_methods* methods(sqlite3_file* f) { return f->pMethods; }

CryptFile* self(sqlite3_file* f) { return reinterpret_cast<CryptFile*>(f); }

int raw_read(CryptFile& f, void* buf, int amt, sqlite3_int64 off) {
  return methods(f.real())->xRead(f.real(), buf, amt, off);
}

int raw_write(CryptFile& f, const void* buf, int amt, sqlite3_int64 off) {
  return methods(f.real())->xWrite(f.real(), buf, amt, off);
}

// The page number stored in the 4 bytes at `at`, unless the write or read
// just before already carried it for the page at `page_offset`.
int page_number_at(CryptFile& f, sqlite3_int64 page_offset, sqlite3_int64 at, std::uint32_t* pgno) {
  if (f.pgno_offset == page_offset) {
    *pgno = f.pgno;
    return SQLITE_OK;
  }
  std::uint8_t be[4];
  const int rc = raw_read(f, be, sizeof be, at);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_READ : rc;
  *pgno = read_be32(be);
  return SQLITE_OK;
}

// Encrypts one page of SQLite's into the scratch buffer.
int seal_page(CryptFile& f, std::uint32_t pgno, const void* plain) {
  const int rc = f.state->ensure_salt();
  if (rc != SQLITE_OK) return rc;
  if (!f.state->codec->encrypt(pgno, static_cast<const std::uint8_t*>(plain), f.scratch.data())) {
    return SQLITE_IOERR_WRITE;
  }
  return SQLITE_OK;
}

// Decrypts the sealed page `raw` (the scratch buffer) into `out`; false when
// it does not authenticate, and `out` is then unusable.
bool open_page(CryptFile& f, std::uint32_t pgno, const std::uint8_t* raw, void* out, int* rc) {
  *rc = SQLITE_OK;
  CipherState& st = *f.state;
  if (pgno == 1 && f.kind == FileKind::Main &&
      (!st.codec->has_salt() || std::memcmp(st.codec->salt(), raw, format::kSaltSize) != 0)) {
    // Another connection may have created the file after this one was keyed.
    if (!st.codec->set_salt(raw)) {
      *rc = SQLITE_IOERR_READ;
      return false;
    }
  } else if (!st.codec->has_salt()) {
    *rc = st.ensure_salt();
    if (*rc != SQLITE_OK) return false;
  }
  return st.codec->decrypt(pgno, raw, static_cast<std::uint8_t*>(out));
}

// ---- main file -----------------------------------------------------------

int main_read_page(CryptFile& f, std::uint8_t* buf, sqlite3_int64 off) {
  int rc = raw_read(f, f.scratch.data(), kPage, off);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    std::memset(buf, 0, kPage);  // past the end: SQLite takes it as a new page
    return rc;
  }
  if (rc != SQLITE_OK) return rc;
  const auto pgno = static_cast<std::uint32_t>(off / kPage + 1);
  if (open_page(f, pgno, f.scratch.data(), buf, &rc)) {
    if (pgno == 1) f.state->page1_rejected = false;
    return SQLITE_OK;
  }
  if (rc != SQLITE_OK) return rc;
  if (pgno == 1) {
    // A page 1 of zeros lacks SQLite's magic, so SQLite itself reports
    // "file is not a database" without having written anything.
    std::memset(buf, 0, kPage);
    f.state->page1_rejected = true;
    return SQLITE_OK;
  }
  return SQLITE_IOERR_DATA;
}

int main_read(CryptFile& f, void* buf, int amt, sqlite3_int64 off) {
  if (!f.keyed()) {
    const int rc = raw_read(f, buf, amt, off);
    if (rc == SQLITE_OK && off == 0 && amt >= format::kSaltSize && f.state) {
      f.state->page1_rejected = std::memcmp(buf, format::kSqliteMagic, format::kSaltSize) != 0;
    }
    return rc;
  }
  if (amt == kPage && off % kPage == 0) return main_read_page(f, static_cast<std::uint8_t*>(buf), off);
  // Partial reads (the header and change counter of page 1): decrypt the
  // whole pages and copy out the part asked for.
  if (f.partial.empty()) f.partial.resize(kPage);
  std::uint8_t* page = f.partial.data();
  auto* out = static_cast<std::uint8_t*>(buf);
  sqlite3_int64 pos = off;
  int result = SQLITE_OK;
  while (pos < off + amt) {
    const sqlite3_int64 page_off = pos / kPage * kPage;
    const int rc = main_read_page(f, page, page_off);
    if (rc == SQLITE_IOERR_SHORT_READ) {
      result = rc;
    } else if (rc != SQLITE_OK) {
      return rc;
    }
    const auto in_page = static_cast<int>(pos - page_off);
    const int n = static_cast<int>(std::min<sqlite3_int64>(kPage - in_page, off + amt - pos));
    std::memcpy(out + (pos - off), page + in_page, n);
    pos += n;
  }
  return result;
}

int main_write(CryptFile& f, const void* buf, int amt, sqlite3_int64 off) {
  if (!f.keyed()) return raw_write(f, buf, amt, off);
  // SQLite writes whole pages; anything else would reach the disk in clear.
  if (amt != kPage || off % kPage != 0) return SQLITE_IOERR_WRITE;
  CheckpointCopy& copy = f.state->checkpoint;
  if (copy.pending && std::memcmp(copy.sealed.data(), buf, kPage) == 0) {
    copy.pending = false;
    return raw_write(f, buf, kPage, off);
  }
  const auto pgno = static_cast<std::uint32_t>(off / kPage + 1);
  const int rc = seal_page(f, pgno, buf);
  if (rc != SQLITE_OK) return rc;
  return raw_write(f, f.scratch.data(), kPage, off);
}

// ---- rollback journal ----------------------------------------------------

bool is_journal_page(int amt, sqlite3_int64 off) {
  return amt == kPage && off >= format::kJournalPgnoSize && off % format::kJournalHeaderAlign != 0;
}

void remember_journal_pgno(CryptFile& f, const void* buf, int amt, sqlite3_int64 off) {
  if (amt == format::kJournalPgnoSize) {
    f.pgno_offset = off + format::kJournalPgnoSize;
    f.pgno = read_be32(static_cast<const std::uint8_t*>(buf));
  }
}

// A record's checksum as SQLite expects it, over the plain page it was
// given: from one over the stored page (this layer), or as it is when it
// already covers the plain page (an earlier build of this layer, which
// checksummed plain pages) or matches neither (a torn record).
void present_journal_checksum(CryptFile& f, std::uint8_t* value) {
  const std::uint32_t stored = load_be32(value);
  f.journal_page_off = -1;
  if (f.journal_nonce && stored != *f.journal_nonce + f.journal_stored_sum) return;
  store_be32(value, stored - f.journal_stored_sum + f.journal_plain_sum);
}

int journal_read(CryptFile& f, void* buf, int amt, sqlite3_int64 off) {
  if (!f.keyed() || !is_journal_page(amt, off)) {
    const int rc = raw_read(f, buf, amt, off);
    if (rc != SQLITE_OK || !f.keyed()) return rc;
    auto* bytes = static_cast<std::uint8_t*>(buf);
    if (amt == 4 && off == f.journal_page_off + kPage) {
      present_journal_checksum(f, bytes);
    } else if (amt == 8 && off % format::kJournalHeaderAlign == 0) {  // a header's magic
      f.journal_header_off = off;
      f.journal_nonce.reset();
    } else if (amt == 4 && off == f.journal_header_off + format::kJournalNonceOffset) {
      f.journal_nonce = load_be32(bytes);
    }
    remember_journal_pgno(f, buf, amt, off);
    return rc;
  }
  int rc = raw_read(f, f.scratch.data(), kPage, off);
  if (rc != SQLITE_OK) return rc;
  std::uint32_t pgno = 0;
  rc = page_number_at(f, off, off - format::kJournalPgnoSize, &pgno);
  if (rc != SQLITE_OK) return rc;
  if (open_page(f, pgno, f.scratch.data(), buf, &rc)) {
    f.journal_page_off = off;
    f.journal_stored_sum = journal_page_sum(f.scratch.data(), kPage);
    f.journal_plain_sum = journal_page_sum(static_cast<const std::uint8_t*>(buf), kPage);
    return SQLITE_OK;
  }
  // Rolling back with a page that does not authenticate would write garbage
  // into the database; with a wrong key none does, so say so.
  return rc != SQLITE_OK ? rc : SQLITE_NOTADB;
}

int journal_write(CryptFile& f, const void* buf, int amt, sqlite3_int64 off) {
  if (!f.keyed()) return raw_write(f, buf, amt, off);
  if (amt == 4 && off == f.journal_page_off + kPage) {
    // The record's checksum: SQLite summed the plain page; the stored one
    // counts, so swap the one sum for the other (the nonce stays in).
    std::uint8_t value[4];
    store_be32(value, load_be32(static_cast<const std::uint8_t*>(buf)) - f.journal_plain_sum +
                          f.journal_stored_sum);
    f.journal_page_off = -1;
    return raw_write(f, value, sizeof value, off);
  }
  if (!is_journal_page(amt, off)) {
    remember_journal_pgno(f, buf, amt, off);
    return raw_write(f, buf, amt, off);
  }
  std::uint32_t pgno = 0;
  int rc = page_number_at(f, off, off - format::kJournalPgnoSize, &pgno);
  if (rc == SQLITE_OK) rc = seal_page(f, pgno, buf);
  if (rc != SQLITE_OK) return rc;
  f.journal_page_off = off;
  f.journal_plain_sum = journal_page_sum(static_cast<const std::uint8_t*>(buf), kPage);
  f.journal_stored_sum = journal_page_sum(f.scratch.data(), kPage);
  return raw_write(f, f.scratch.data(), kPage, off);
}

// ---- write-ahead log -----------------------------------------------------

// Offset of `off` inside its frame, or -1 before the first frame.
sqlite3_int64 in_frame(sqlite3_int64 off) {
  if (off < format::kWalHeaderSize) return -1;
  return (off - format::kWalHeaderSize) % kWalFrameSize;
}

// A checkpoint's read of a frame's page: the sealed bytes, for the main-file
// write that comes next (see CheckpointCopy).
int checkpoint_read(CryptFile& f, std::uint8_t* buf, sqlite3_int64 off) {
  CheckpointCopy& copy = f.state->checkpoint;
  copy.pending = false;
  const int rc = raw_read(f, buf, kPage, off);
  if (rc != SQLITE_OK) return rc;
  copy.sealed.resize(kPage);
  std::memcpy(copy.sealed.data(), buf, kPage);
  copy.pending = true;
  return SQLITE_OK;
}

// The byte order of the WAL's checksums, from the magic of its header.
int wal_big_endian(CryptFile& f, bool* big) {
  std::uint8_t magic[4];
  const int rc = raw_read(f, magic, sizeof magic, 0);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_READ : rc;
  *big = (load_be32(magic) & 1) != 0;
  return SQLITE_OK;
}

// The stored checksum that the frame at `off` continues: the WAL header's
// for the first frame, else the one in the header of the frame before.
int stored_previous(CryptFile& f, sqlite3_int64 off, WalChecksum* out) {
  const sqlite3_int64 at = off == format::kWalHeaderSize
                               ? kWalHeaderChecksumOffset
                               : off - kWalFrameSize + kWalFrameChecksumOffset;
  std::uint8_t bytes[8];
  const int rc = raw_read(f, bytes, sizeof bytes, at);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_READ : rc;
  *out = load_wal_checksum(bytes);
  return SQLITE_OK;
}

// Writes the frame header at `off` with the checksum over `stored_page`,
// the page as it is on disk.
int write_wal_header(CryptFile& f, sqlite3_int64 off, std::uint8_t* header,
                     const std::uint8_t* stored_page) {
  bool big = false;
  WalChecksum previous;
  int rc = wal_big_endian(f, &big);
  if (rc == SQLITE_OK) rc = stored_previous(f, off, &previous);
  if (rc != SQLITE_OK) return rc;
  store_wal_checksum(header + kWalFrameChecksumOffset,
                     wal_frame_checksum(big, previous, header, stored_page, kPage));
  return raw_write(f, header, format::kWalFrameHeaderSize, off);
}

// A frame header SQLite wrote without its page (it rewrites the checksums
// of frames it overwrote in the open transaction) gets its checksum over
// the page on disk. No page there yet: the page write will do it.
int finish_wal_header(CryptFile& f) {
  const sqlite3_int64 off = f.wal_header_off;
  if (off < 0) return SQLITE_OK;
  f.wal_header_off = -1;
  const int rc = raw_read(f, f.scratch.data(), kPage, off + format::kWalFrameHeaderSize);
  if (rc == SQLITE_IOERR_SHORT_READ) return SQLITE_OK;
  if (rc != SQLITE_OK) return rc;
  return write_wal_header(f, off, f.wal_header, f.scratch.data());
}

// Recovery reads whole frames in order and checks SQLite's chain over the
// plain pages it is given. A frame whose stored checksum holds (or, from an
// earlier build of this layer, whose plain one does) gets the plain value
// SQLite expects; any other gets one that fails, so the log ends before it.
int present_frame_checksum(CryptFile& f, sqlite3_int64 off, std::uint8_t* frame, bool authentic) {
  bool big = false;
  WalChecksum stored_prev;
  int rc = wal_big_endian(f, &big);
  if (rc == SQLITE_OK) rc = stored_previous(f, off, &stored_prev);
  if (rc != SQLITE_OK) return rc;
  const WalChecksum plain_prev =
      off != format::kWalHeaderSize && f.wal_plain_next == off ? f.wal_plain : stored_prev;
  const std::uint8_t* page = frame + format::kWalFrameHeaderSize;
  const WalChecksum on_disk = load_wal_checksum(frame + kWalFrameChecksumOffset);
  const WalChecksum plain = wal_frame_checksum(big, plain_prev, frame, page, kPage);
  const bool valid =
      authentic &&
      (on_disk == wal_frame_checksum(big, stored_prev, frame, f.scratch.data(), kPage) ||
       on_disk == plain);
  if (valid) {
    f.wal_plain = plain;
    f.wal_plain_next = off + kWalFrameSize;
    store_wal_checksum(frame + kWalFrameChecksumOffset, plain);
  } else {
    f.wal_plain_next = -1;
    store_wal_checksum(frame + kWalFrameChecksumOffset, {~plain.s0, ~plain.s1});
  }
  return SQLITE_OK;
}

int wal_read(CryptFile& f, void* buf, int amt, sqlite3_int64 off) {
  auto* bytes = static_cast<std::uint8_t*>(buf);
  std::uint8_t* page = nullptr;
  std::uint32_t pgno = 0;
  int rc;
  if (!f.keyed()) return raw_read(f, buf, amt, off);
  rc = finish_wal_header(f);
  if (rc != SQLITE_OK) return rc;
  const bool whole_frame = amt == kWalFrameSize && in_frame(off) == 0;
  if (whole_frame) {  // recovery, or a checksum rewrite
    rc = raw_read(f, buf, amt, off);
    if (rc != SQLITE_OK) return rc;
    page = bytes + format::kWalFrameHeaderSize;
    pgno = read_be32(bytes);
    std::memcpy(f.scratch.data(), page, kPage);
  } else if (amt == kPage && in_frame(off) == format::kWalFrameHeaderSize &&
             f.state->checkpoint.active) {
    return checkpoint_read(f, bytes, off);
  } else if (amt == kPage && in_frame(off) == format::kWalFrameHeaderSize) {
    rc = raw_read(f, f.scratch.data(), kPage, off);
    if (rc != SQLITE_OK) return rc;
    page = bytes;
    rc = page_number_at(f, off, off - format::kWalFrameHeaderSize, &pgno);
    if (rc != SQLITE_OK) return rc;
  } else {
    rc = raw_read(f, buf, amt, off);
    if (rc == SQLITE_OK && amt == format::kWalFrameHeaderSize && in_frame(off) == 0) {
      f.pgno_offset = off + format::kWalFrameHeaderSize;
      f.pgno = read_be32(bytes);
    }
    return rc;
  }
  const bool authentic = open_page(f, pgno, f.scratch.data(), page, &rc);
  // After a crash page 1 may live only in the log: a frame of it that
  // authenticates settles the verdict of the header read made before the key.
  if (authentic && pgno == 1) f.state->page1_rejected = false;
  if (!authentic) {
    if (rc != SQLITE_OK) return rc;
    // A frame that does not authenticate (torn by a crash, left over from an
    // earlier generation of the log, or under another key) reads as zeros,
    // and in recovery with a failing checksum: SQLite ends the log before it.
    std::memset(page, 0, kPage);
    if (pgno == 1) f.state->page1_rejected = true;
  }
  if (whole_frame) return present_frame_checksum(f, off, bytes, authentic);
  return SQLITE_OK;
}

int wal_write(CryptFile& f, const void* buf, int amt, sqlite3_int64 off) {
  if (!f.keyed()) return raw_write(f, buf, amt, off);
  // Anything but the page of the pending header first settles that header.
  int rc = SQLITE_OK;
  if (amt != kPage || off != f.wal_header_off + format::kWalFrameHeaderSize) rc = finish_wal_header(f);
  if (rc != SQLITE_OK) return rc;
  if (off == 0 && amt == format::kWalHeaderSize) return raw_write(f, buf, amt, off);
  if (amt == format::kWalFrameHeaderSize && in_frame(off) == 0) {
    f.pgno_offset = off + format::kWalFrameHeaderSize;
    f.pgno = read_be32(static_cast<const std::uint8_t*>(buf));
    std::memcpy(f.wal_header, buf, sizeof f.wal_header);
    f.wal_header_off = off;
    return raw_write(f, buf, amt, off);
  }
  // Only whole pages may follow; a split page would go out in clear.
  if (amt != kPage || in_frame(off) != format::kWalFrameHeaderSize) return SQLITE_IOERR_WRITE;
  // The reserved bytes read back as zeros; anything else there would not
  // survive the page's round trip.
  const auto* reserve = static_cast<const std::uint8_t*>(buf) + format::kPayloadEnd;
  if (std::any_of(reserve, reserve + format::kReserve, [](std::uint8_t b) { return b != 0; })) {
    return SQLITE_IOERR_WRITE;
  }
  std::uint32_t pgno = 0;
  rc = page_number_at(f, off, off - format::kWalFrameHeaderSize, &pgno);
  if (rc == SQLITE_OK) rc = seal_page(f, pgno, buf);
  if (rc == SQLITE_OK) rc = raw_write(f, f.scratch.data(), kPage, off);
  if (rc != SQLITE_OK) return rc;
  const sqlite3_int64 header_off = off - format::kWalFrameHeaderSize;
  if (f.wal_header_off != header_off) return SQLITE_OK;
  f.wal_header_off = -1;
  return write_wal_header(f, header_off, f.wal_header, f.scratch.data());
}

// ---- sqlite3_io_methods --------------------------------------------------

int x_close(sqlite3_file* file) {
  CryptFile* f = self(file);
  if (f->kind == FileKind::Wal && f->keyed()) finish_wal_header(*f);
  if (f->kind == FileKind::Main) {
    std::lock_guard lock(g_registry_mutex);
    g_registry.erase(f->name);
  }
  sqlite3_file* real = f->real();
  const int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  f->~CryptFile();
  return rc;
}

int x_read(sqlite3_file* file, void* buf, int amt, sqlite3_int64 off) {
  CryptFile& f = *self(file);
  switch (f.kind) {
    case FileKind::Main: return main_read(f, buf, amt, off);
    case FileKind::Journal: return journal_read(f, buf, amt, off);
    case FileKind::Wal: return wal_read(f, buf, amt, off);
    case FileKind::Other: break;
  }
  return raw_read(f, buf, amt, off);
}

int x_write(sqlite3_file* file, const void* buf, int amt, sqlite3_int64 off) {
  CryptFile& f = *self(file);
  switch (f.kind) {
    case FileKind::Main: return main_write(f, buf, amt, off);
    case FileKind::Journal: return journal_write(f, buf, amt, off);
    case FileKind::Wal: return wal_write(f, buf, amt, off);
    case FileKind::Other: break;
  }
  return raw_write(f, buf, amt, off);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  CryptFile& f = *self(file);
  if (f.kind == FileKind::Journal || f.kind == FileKind::Wal) {
    f.pgno_offset = -1;
    f.journal_page_off = -1;
    f.wal_plain_next = -1;
    if (f.wal_header_off + format::kWalFrameHeaderSize > size) f.wal_header_off = -1;
  }
  return methods(f.real())->xTruncate(f.real(), size);
}

int x_sync(sqlite3_file* file, int flags) {
  CryptFile& f = *self(file);
  if (f.kind == FileKind::Wal && f.keyed()) {
    const int rc = finish_wal_header(f);
    if (rc != SQLITE_OK) return rc;
  }
  sqlite3_file* r = f.real();
  return methods(r)->xSync(r, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* r = self(file)->real();
  return methods(r)->xFileSize(r, size);
}

int x_lock(sqlite3_file* file, int level) {
  sqlite3_file* r = self(file)->real();
  return methods(r)->xLock(r, level);
}

int x_unlock(sqlite3_file* file, int level) {
  sqlite3_file* r = self(file)->real();
  return methods(r)->xUnlock(r, level);
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
  sqlite3_file* r = self(file)->real();
  return methods(r)->xCheckReservedLock(r, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  CryptFile& f = *self(file);
  if (f.kind == FileKind::Main) {
    if (op == SQLITE_FCNTL_PRAGMA) {
      const int rc = answer_cipher_pragma(f, static_cast<char**>(arg));
      if (rc != SQLITE_NOTFOUND) return rc;
    } else if ((op == SQLITE_FCNTL_CKPT_START || op == SQLITE_FCNTL_CKPT_DONE) && f.keyed()) {
      f.state->checkpoint.active = op == SQLITE_FCNTL_CKPT_START;
      f.state->checkpoint.pending = false;
    } else if (op == SQLITE_FCNTL_PERSIST_WAL && *static_cast<int*>(arg) < 0 && f.state &&
               f.state->page1_rejected) {
      // Closing a connection that could not read the database must not
      // delete a WAL whose frames it merely failed to authenticate.
      *static_cast<int*>(arg) = 1;
      return SQLITE_OK;
    }
  }
  return methods(f.real())->xFileControl(f.real(), op, arg);
}

int x_sector_size(sqlite3_file* file) {
  sqlite3_file* r = self(file)->real();
  return methods(r)->xSectorSize(r);
}

int x_device_characteristics(sqlite3_file* file) {
  sqlite3_file* r = self(file)->real();
  return methods(r)->xDeviceCharacteristics(r);
}

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* r = self(file)->real();
  return methods(r)->xShmMap(r, region, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  CryptFile& f = *self(file);
  // A checkpoint that stops early may never say CKPT_DONE, but it always
  // lets go of its locks: WAL reads must decrypt again from here on.
  if ((flags & SQLITE_SHM_UNLOCK) && f.state) f.state->checkpoint.active = false;
  return methods(f.real())->xShmLock(f.real(), offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file) {
  sqlite3_file* r = self(file)->real();
  methods(r)->xShmBarrier(r);
}

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  sqlite3_file* r = self(file)->real();
  return methods(r)->xShmUnmap(r, delete_flag);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 off, int amt, void** out) {
  CryptFile& f = *self(file);
  if (f.keyed()) {
    *out = nullptr;  // a mapped page would bypass decryption: SQLite reads instead
    return SQLITE_OK;
  }
  return methods(f.real())->xFetch(f.real(), off, amt, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 off, void* p) {
  sqlite3_file* r = self(file)->real();
  return methods(r)->xUnfetch(r, off, p);
}

const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

}  // namespace

int CipherState::ensure_salt() {
  if (codec->has_salt()) return SQLITE_OK;
  std::uint8_t salt[format::kSaltSize];
  const int rc = main->pMethods->xRead(main, salt, sizeof salt, 0);
  if (rc == SQLITE_OK) return codec->set_salt(salt) ? SQLITE_OK : SQLITE_IOERR_READ;
  if (rc == SQLITE_IOERR_SHORT_READ) return codec->new_salt() ? SQLITE_OK : SQLITE_IOERR_WRITE;
  return rc;
}

std::size_t crypt_file_header_size() {
  constexpr std::size_t align = alignof(std::max_align_t);
  return (sizeof(CryptFile) + align - 1) / align * align;
}

sqlite3_file* CryptFile::real() {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + crypt_file_header_size());
}

CryptFile* as_crypt_file(sqlite3_file* file) {
  return file != nullptr && file->pMethods == &kMethods ? self(file) : nullptr;
}

int open_crypt_file(sqlite3_vfs* real_vfs, const char* name, sqlite3_file* file, int flags,
                    int* out_flags) {
  auto* f = new (file) CryptFile{};
  sqlite3_file* real = f->real();
  std::memset(real, 0, real_vfs->szOsFile);
  const int rc = real_vfs->xOpen(real_vfs, name, real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (real->pMethods != nullptr) real->pMethods->xClose(real);
    f->~CryptFile();
    file->pMethods = nullptr;
    return rc;
  }
  if (flags & SQLITE_OPEN_MAIN_DB) {
    f->kind = FileKind::Main;
    f->state = std::make_shared<CipherState>(real);
    f->name = name;
    std::lock_guard lock(g_registry_mutex);
    g_registry[name] = f;
  } else if (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) {
    f->kind = (flags & SQLITE_OPEN_WAL) ? FileKind::Wal : FileKind::Journal;
    std::lock_guard lock(g_registry_mutex);
    const auto it = g_registry.find(sqlite3_filename_database(name));
    if (it != g_registry.end()) f->state = it->second->state;
  }
  if (f->kind != FileKind::Other) f->scratch.resize(kPage);
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

}  // namespace velk::dbcrypt
