// What the identity and request stores need from the running core, passed in
// so the stores can run (and be tested) without the core's loop: the folder
// of their files and the operations that reach them, log output, the random
// source, wall-clock time and the signals to apps. Unset members are treated
// as no-ops (random: failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "velk/core/identity/store_files.h"

struct velk_store_env {
  std::string dir = ".";  // folder holding the store files
  velk_file_ops files = velk_posix_file_ops();
  std::function<void(const std::string& line)> log;
  // Fills the buffer; 0 on success.
  std::function<int(void* buffer, size_t length)> random;
  std::function<int64_t()> wall_seconds;  // Unix seconds
  std::function<void(const char* name)> signal_admins;
  std::function<void(const char* name)> signal_apps;
  // Whether the owner declined this signer key (the request store keeps
  // the declines); unset: no key is.
  std::function<bool(const uint8_t public_key[32])> declined;

  void logf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void signal_admin(const char* name) const;
  void signal_app(const char* name) const;
  int64_t now() const;
  std::string path(const char* file_name) const;
};
