/*
 * Wraps the environment's optional hooks so callers need not test them: an unset log or signal
 * hook drops the call, and an unset clock reads 0.
 */
#include "velk/core/identity/store_env.h"

#include <cstdarg>
#include <cstdio>

void velk_store_env::logf(const char* format, ...) const {
  if (!log) return;
  // A line longer than 1023 characters is cut.
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  log(line);
}

void velk_store_env::signal_admin(const char* name) const {
  if (signal_admins) signal_admins(name);
}

void velk_store_env::signal_app(const char* name) const {
  if (signal_apps) signal_apps(name);
}

int64_t velk_store_env::now() const { return wall_seconds ? wall_seconds() : 0; }

std::string velk_store_env::path(const char* file_name) const {
  if (dir.empty()) return file_name;
  return dir + "/" + file_name;
}
