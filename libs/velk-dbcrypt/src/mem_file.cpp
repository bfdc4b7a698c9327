/*
 * Implements SQLite's file methods over a growable byte vector on the heap. Opening creates the
 * vector and installs the method table, reads and writes copy to and from it, and closing frees
 * it. Locks and syncs succeed without doing anything, because the contents exist only in this
 * process.
 */
#include "mem_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace velk::dbcrypt {
namespace {

// SQLite supplies this as a raw block and runs no constructor or destructor, so the vector sits
// behind a pointer. base must stay first for the casts from sqlite3_file.
struct MemFile {
  sqlite3_file base;
  std::vector<std::uint8_t>* data;
};

std::vector<std::uint8_t>& data(sqlite3_file* f) { return *reinterpret_cast<MemFile*>(f)->data; }

int mem_x_close(sqlite3_file* f) {
  delete reinterpret_cast<MemFile*>(f)->data;
  return SQLITE_OK;
}

int mem_x_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  const auto& d = data(f);
  const auto size = static_cast<sqlite3_int64>(d.size());
  const sqlite3_int64 n = off >= size ? 0 : std::min<sqlite3_int64>(amt, size - off);
  if (n > 0) std::memcpy(buf, d.data() + off, static_cast<std::size_t>(n));
  if (n == amt) return SQLITE_OK;
  // SQLite requires the unread tail to be zeroed on a short read. With 100 bytes stored, reading
  // 64 at offset 80 copies 20 and clears 44.
  std::memset(static_cast<char*>(buf) + n, 0, static_cast<std::size_t>(amt - n));
  return SQLITE_IOERR_SHORT_READ;
}

int mem_x_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  auto& d = data(f);
  const auto end = static_cast<std::size_t>(off + amt);
  try {
    // Growing fills any gap before off with zeros. The exception must not escape into SQLite's C
    // code, and a failed resize leaves the old contents intact.
    if (end > d.size()) d.resize(end);
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  std::memcpy(d.data() + off, buf, static_cast<std::size_t>(amt));
  return SQLITE_OK;
}

int mem_x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto& d = data(f);
  // Only shrinks; a size beyond the end leaves the file as it is.
  if (static_cast<std::size_t>(size) < d.size()) d.resize(static_cast<std::size_t>(size));
  return SQLITE_OK;
}

int mem_x_sync(sqlite3_file*, int) { return SQLITE_OK; }

int mem_x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  *size = static_cast<sqlite3_int64>(data(f).size());
  return SQLITE_OK;
}

int mem_x_lock(sqlite3_file*, int) { return SQLITE_OK; }
int mem_x_unlock(sqlite3_file*, int) { return SQLITE_OK; }

int mem_x_check_reserved_lock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}

int mem_x_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int mem_x_sector_size(sqlite3_file*) { return 512; }
int mem_x_device_characteristics(sqlite3_file*) {
  return SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_SEQUENTIAL |
         SQLITE_IOCAP_POWERSAFE_OVERWRITE;
}

// Version 1 tells SQLite to ignore the shared-memory and memory-mapping slots, which are null.
const sqlite3_io_methods kMemFileMethods = {
    1,           mem_x_close,       mem_x_read, mem_x_write, mem_x_truncate, mem_x_sync, mem_x_file_size, mem_x_lock, mem_x_unlock,
    mem_x_check_reserved_lock, mem_x_file_control, mem_x_sector_size, mem_x_device_characteristics,
    nullptr,     nullptr,       nullptr, nullptr, nullptr,    nullptr,
};

}  // namespace

int mem_file_size() { return static_cast<int>(sizeof(MemFile)); }

int open_mem_file(sqlite3_file* file, int flags, int* out_flags) {
  auto* f = reinterpret_cast<MemFile*>(file);
  f->data = new (std::nothrow) std::vector<std::uint8_t>();
  if (f->data == nullptr) {
    // Null pMethods tells SQLite that xClose must not be called after the failed open.
    file->pMethods = nullptr;
    return SQLITE_NOMEM;
  }
  f->base.pMethods = &kMemFileMethods;
  if (out_flags != nullptr) *out_flags = flags;
  return SQLITE_OK;
}

}  // namespace velk::dbcrypt
