// A private folder for targets whose parser reads a file by name: made once
// per process (in memory where /dev/shm exists), emptied after every input so
// that moved-aside copies cannot pile up, removed at exit.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

namespace velk_fuzz {

class scratch_dir {
 public:
  static scratch_dir& get() {
    static scratch_dir dir;
    return dir;
  }
  const std::string& path() const { return path_; }
  std::string file(const char* name) const { return path_ + "/" + name; }

  void write(const char* name, std::span<const uint8_t> bytes) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  void clear() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }

  // Makes the folder the working directory, for readers that use bare names.
  void enter() const {
    if (chdir(path_.c_str()) != 0) std::abort();
  }

 private:
  scratch_dir() {
    std::string pattern = (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
    pattern += "/velk-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string path_;
};

}  // namespace velk_fuzz
