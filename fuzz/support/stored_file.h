// What the targets over the core's stored files share: the input written as
// the file the core reads (the scratch folder is emptied again once the input
// is done, taking the file and whatever the core wrote beside it), a silent
// and deterministic store environment, a core context with idle services,
// and the check that a text ends within its field.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "scratch_dir.h"
#include "velk/core/core.h"
#include "velk/core/identity/store_env.h"
#include "velk/core/platform.h"
#include "velk/core/services.h"

namespace velk_fuzz {

class stored_file {
 public:
  stored_file(const char* name, const uint8_t* data, size_t size) { scratch_dir::get().write(name, {data, size}); }
  ~stored_file() { scratch_dir::get().clear(); }
  stored_file(const stored_file&) = delete;
  stored_file& operator=(const stored_file&) = delete;
};

inline bool terminated(const char* text, size_t size) { return std::memchr(text, 0, size) != nullptr; }

inline velk_store_env quiet_store_env() {
  velk_store_env env;
  env.dir = scratch_dir::get().path();
  env.log = [](const std::string&) {};
  env.random = [](void* buffer, size_t length) {
    std::memset(buffer, 7, length);
    return 0;
  };
  env.wall_seconds = [] { return int64_t{1700000000}; };
  return env;
}

// For targets that read through a core context: a silent log, and the
// scratch folder as the working directory the core uses.
inline void quiet_core_setup() {
  velk_platform_install_defaults();
  velk_platform_set_printf([](const char*, va_list) { return 0; });
  scratch_dir::get().enter();
}

inline std::unique_ptr<velk_core> idle_core() {
  auto core = std::make_unique<velk_core>();
  core->services = velk_make_idle_services();
  return core;
}

}  // namespace velk_fuzz
