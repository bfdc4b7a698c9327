// install(): the shim VFS over the default VFS, and the hook every new
// connection runs.
#include <algorithm>
#include <mutex>

#include "crypt_file.h"
#include "export_function.h"
#include "mem_file.h"
#include "provider.h"
#include "velk/dbcrypt/dbcrypt.h"

namespace velk::dbcrypt {
namespace {

// SQLite keeps a pointer to this object once it is registered, so it needs static storage and must
// be complete before that call.
sqlite3_vfs g_vfs{};

// pAppData holds the VFS that was the default when do_install() ran. The forwarders below pass
// that object, not the shim, because its methods expect their own sqlite3_vfs.
sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

constexpr int kTempFlags = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL |
                           SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_SUBJOURNAL;

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  // SQLite passes a null name for an unnamed temporary file. Main databases, their journals and
  // logs match no flag in the mask and go on to the encrypting file.
  if (name == nullptr || (flags & kTempFlags) != 0) return open_mem_file(file, flags, out_flags);
  return open_crypt_file(real_vfs(vfs), name, file, flags, out_flags);
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  sqlite3_vfs* r = real_vfs(vfs);
  return r->xDelete(r, name, sync_dir);
}

int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  sqlite3_vfs* r = real_vfs(vfs);
  return r->xAccess(r, name, flags, out);
}

int x_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  sqlite3_vfs* r = real_vfs(vfs);
  return r->xFullPathname(r, name, n, out);
}

void* x_dl_open(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* r = real_vfs(vfs);
  return r->xDlOpen(r, name);
}

void x_dl_error(sqlite3_vfs* vfs, int n, char* out) {
  sqlite3_vfs* r = real_vfs(vfs);
  r->xDlError(r, n, out);
}

void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  sqlite3_vfs* r = real_vfs(vfs);
  return r->xDlSym(r, handle, symbol);
}

void x_dl_close(sqlite3_vfs* vfs, void* handle) {
  sqlite3_vfs* r = real_vfs(vfs);
  r->xDlClose(r, handle);
}

int x_randomness(sqlite3_vfs* vfs, int n, char* out) {
  sqlite3_vfs* r = real_vfs(vfs);
  return r->xRandomness(r, n, out);
}

int x_sleep(sqlite3_vfs* vfs, int micros) {
  sqlite3_vfs* r = real_vfs(vfs);
  return r->xSleep(r, micros);
}

int x_current_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_vfs* r = real_vfs(vfs);
  return r->xCurrentTime(r, out);
}

int x_get_last_error(sqlite3_vfs* vfs, int n, char* out) {
  sqlite3_vfs* r = real_vfs(vfs);
  return r->xGetLastError(r, n, out);
}

int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* r = real_vfs(vfs);
  return r->xCurrentTimeInt64(r, out);
}

// Binds a new connection to its main file, so that the key pragma can set
// the reserve bytes of a new database, and gives it sqlcipher_export.
int on_new_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_file* main = nullptr;
  // The hook runs for every new connection in the process, whichever VFS it uses, so the main file
  // may not be one of the shim's. The null check then skips the binding, but the export function
  // is still registered.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &main) == SQLITE_OK) {
    if (CryptFile* f = as_crypt_file(main)) f->db = db;
  }
  return register_export_function(db);
}

int do_install(cipher_provider_setup_fn setup) {
  if (sqlite3_initialize() != SQLITE_OK) return SQLITE_ERROR;
  // Comes before the registration below, so no connection can reach the shim with an unchecked
  // table.
  if (!setup_provider(setup)) return SQLITE_ERROR;
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return SQLITE_ERROR;
  // Version 3 adds system call methods that this table leaves null, so a base of 3 is announced as
  // 2. A base of 1 stays 1, and SQLite then does not call xCurrentTimeInt64.
  g_vfs.iVersion = std::min(base->iVersion, 2);
  // SQLite allocates the file object before x_open() picks a kind, so the size must cover the
  // larger of the two.
  g_vfs.szOsFile = std::max(static_cast<int>(crypt_file_header_size()) + base->szOsFile,
                            mem_file_size());
  g_vfs.mxPathname = base->mxPathname;
  g_vfs.zName = kVfsName;
  g_vfs.pAppData = base;
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = x_access;
  g_vfs.xFullPathname = x_full_pathname;
  g_vfs.xDlOpen = x_dl_open;
  g_vfs.xDlError = x_dl_error;
  g_vfs.xDlSym = x_dl_sym;
  g_vfs.xDlClose = x_dl_close;
  g_vfs.xRandomness = x_randomness;
  g_vfs.xSleep = x_sleep;
  g_vfs.xCurrentTime = x_current_time;
  g_vfs.xGetLastError = x_get_last_error;
  g_vfs.xCurrentTimeInt64 = x_current_time_int64;
  // The 1 makes the shim the default VFS. The base had to be looked up earlier, or the shim would
  // find itself and forward in a loop.
  int rc = sqlite3_vfs_register(&g_vfs, 1);
  if (rc != SQLITE_OK) return rc;
  return sqlite3_auto_extension(reinterpret_cast<void (*)()>(on_new_connection));
}

}  // namespace

int install(cipher_provider_setup_fn setup) {
  static std::once_flag once;
  static int result = SQLITE_ERROR;
  // The first call decides for the whole process: later callers get its result, failure included,
  // and their own setup argument is ignored.
  std::call_once(once, [setup] { result = do_install(setup); });
  return result;
}

}  // namespace velk::dbcrypt
