// Platform hooks of the peer core: memory, log output, secure randomness and
// file access all go through replaceable process-wide function pointers, so a
// host (or a test) can substitute its own. The entry point installs the
// defaults before any other core code runs.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

using velk_malloc_fn = void* (*)(size_t size);
using velk_realloc_fn = void* (*)(void* ptr, size_t size);
using velk_free_fn = void (*)(void* ptr);
using velk_printf_fn = int (*)(const char* format, va_list args);
// Fills the whole buffer; 0 on success, anything else is a failure.
using velk_random_fn = int (*)(void* buffer, size_t length);

void velk_platform_set_malloc(velk_malloc_fn hook);
void velk_platform_set_realloc(velk_realloc_fn hook);
void velk_platform_set_free(velk_free_fn hook);
void* velk_platform_malloc(size_t size);
void* velk_platform_realloc(void* ptr, size_t size);
void velk_platform_free(void* ptr);

void velk_platform_set_printf(velk_printf_fn hook);
// Formats through the log hook; 0 (and nothing printed) when none is installed.
int velk_platform_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Core log line: the message, then "\n", in one piece through the log hook.
// Control characters inside the message (what a peer named may hold them)
// are written as "\n", "\r", "\t" or "\xHH", but for a line end the message
// itself ends with: one call is one line.
void velk_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

void velk_platform_set_random_source(velk_random_fn hook);
// Fills the buffer from the installed source and returns 0. A missing or
// failing source aborts the process: the core never runs on weak randomness.
int velk_platform_fill_random(void* ignored, void* buffer, size_t length);
uint64_t velk_platform_random_u64();
// The default source: getrandom(2), retried on EINTR and short results; falls
// back to /dev/urandom where the kernel lacks the call. 0, or -1 on failure.
int velk_getrandom_source(void* buffer, size_t length);

// File operations. open opens an existing file for reading and never
// creates one (a file the core may read but not write still loads); create
// makes a new file for writing, owner-only, and fails when the name is taken
// (a planted symbolic link is never written through). Without an installed
// hook each logs "velk_fs not initialised properly" and returns -1.
using velk_fs_open_fn = int (*)(const char* path);
using velk_fs_create_fn = int (*)(const char* path);
using velk_fs_read_fn = ssize_t (*)(int fd, void* buffer, size_t length);
using velk_fs_write_fn = ssize_t (*)(int fd, const void* buffer, size_t length);
using velk_fs_lseek_fn = off_t (*)(int fd, off_t offset, int whence);
using velk_fs_close_fn = int (*)(int fd);
using velk_fs_rename_fn = int (*)(const char* from, const char* to);
using velk_fs_remove_fn = int (*)(const char* path);
// Flushes a descriptor to stable storage (files are replaced atomically:
// written beside the target, synced, then renamed over it).
using velk_fs_sync_fn = int (*)(int fd);

void velk_fs_set_open(velk_fs_open_fn hook);
void velk_fs_set_create(velk_fs_create_fn hook);
void velk_fs_set_read(velk_fs_read_fn hook);
void velk_fs_set_write(velk_fs_write_fn hook);
void velk_fs_set_lseek(velk_fs_lseek_fn hook);
void velk_fs_set_close(velk_fs_close_fn hook);
void velk_fs_set_rename(velk_fs_rename_fn hook);
void velk_fs_set_remove(velk_fs_remove_fn hook);
void velk_fs_set_sync(velk_fs_sync_fn hook);

int velk_fs_open(const char* path);
int velk_fs_create(const char* path);
ssize_t velk_fs_read(int fd, void* buffer, size_t length);
ssize_t velk_fs_write(int fd, const void* buffer, size_t length);
off_t velk_fs_lseek(int fd, off_t offset, int whence);
int velk_fs_close(int fd);
int velk_fs_rename(const char* from, const char* to);
int velk_fs_remove(const char* path);
int velk_fs_sync(int fd);

// POSIX defaults installed by the entry point (open and create as
// velk_posix_file_ops describes them).
int velk_fs_posix_open(const char* path);
int velk_fs_posix_create(const char* path);
ssize_t velk_fs_posix_read(int fd, void* buffer, size_t length);
ssize_t velk_fs_posix_write(int fd, const void* buffer, size_t length);
off_t velk_fs_posix_lseek(int fd, off_t offset, int whence);
int velk_fs_posix_close(int fd);
int velk_fs_posix_rename(const char* from, const char* to);
int velk_fs_posix_remove(const char* path);
int velk_fs_posix_sync(int fd);

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that no
// file the core opens later takes a standard descriptor and receives what
// was meant for the terminal. Every program that runs the core calls it
// first thing, before it opens any file. False, after one line on a
// standard stream still open, when /dev/null cannot be opened: the caller
// then stops, since any file would take the closed descriptor.
bool velk_platform_fill_standard_descriptors();
// The same with another device standing in for /dev/null (tests).
bool velk_platform_fill_standard_descriptors_with(const char* null_device);

// Installs every default above (system allocator, vprintf, getrandom, POSIX
// files, system clock).
void velk_platform_install_defaults();
