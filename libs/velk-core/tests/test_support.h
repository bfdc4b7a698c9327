// Small fixtures shared by the core's tests: captured log output, a driven
// monotonic clock, a private working directory, and a core context with
// do-nothing services.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "velk/core/clock.h"
#include "velk/core/core.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/platform.h"

namespace velk_test {

// Everything written through the core's log hook while it is alive.
class log_capture {
 public:
  log_capture() {
    velk_platform_install_defaults();
    text().clear();
    velk_platform_set_printf(&log_capture::hook);
  }
  ~log_capture() { velk_platform_set_printf(vprintf); }
  const std::string& str() const { return text(); }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  std::size_t count(const std::string& needle) const {
    std::size_t n = 0;
    for (auto at = text().find(needle); at != std::string::npos; at = text().find(needle, at + 1)) ++n;
    return n;
  }
  void clear() { text().clear(); }

 private:
  static std::string& text() {
    static std::string captured;
    return captured;
  }
  static int hook(const char* format, va_list args) {
    char line[4096];
    int n = vsnprintf(line, sizeof line, format, args);
    text() += line;
    return n;
  }
};

// The core's monotonic clock, moved only by the test while it is alive (the
// wall clock stays the system's).
class manual_monotonic_clock {
 public:
  manual_monotonic_clock() {
    now() = 1'000;
    velk_clock_set({nullptr, [] { return now(); }});
  }
  ~manual_monotonic_clock() { velk_clock_use_system(); }
  void advance_ms(uint64_t ms) { now() += ms; }

 private:
  static uint64_t& now() {
    static uint64_t ms = 0;
    return ms;
  }
};

// A fresh directory that becomes the working directory (each test case runs
// in its own process, so changing it is safe) and is removed afterwards.
class temp_dir {
 public:
  temp_dir() {
    char pattern[] = "/tmp/velk-core-test-XXXXXX";
    path_ = mkdtemp(pattern);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~temp_dir() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

// The regular files of a folder and their bytes, to show that files were
// left untouched.
inline std::map<std::string, std::string> regular_files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// A core context of its own (not the process-wide one), with idle services.
inline std::unique_ptr<velk_core> make_core() {
  auto core = std::make_unique<velk_core>();
  core->services = velk_make_idle_services();
  return core;
}

// Stores a local identity under `uid`: one signer that counts as holding
// its private key, with no key material, enough for whatever only asks
// whether an identity is local.
inline void store_local_identity(velk_identity_db* db, const uint8_t* uid) {
  velk_identity id;
  std::memcpy(id.uid, uid, 32);
  id.signers[0].has_private_key = 1;
  id.signer_count = 1;
  id.has_private_key = 1;
  velk_identity_store(db, &id);
}

}  // namespace velk_test
