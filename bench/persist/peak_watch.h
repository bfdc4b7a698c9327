// The most this process's resident set, SQLite's allocator and operator new
// rose above where they stood when a PeakWatch began. The heap is counted
// by the store tests' replacement of operator new (heap_peak.cpp linked in);
// one PeakWatch at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "heap_peak.h"

namespace velk::document::bench {

class PeakWatch {
 public:
  PeakWatch() {
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM back to VmRSS
    rss_start_ = status_bytes("VmRSS");
    sqlite3_int64 high = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &sqlite_start_, &high, 1);
  }
  std::int64_t rss() const { return status_bytes("VmHWM") - rss_start_; }
  std::int64_t sqlite() const {
    sqlite3_int64 now = 0, high = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &now, &high, 0);
    return high - sqlite_start_;
  }
  std::int64_t heap() const { return heap_.above_start(); }

 private:
  // A kB figure of /proc/self/status ("VmRSS", "VmHWM"), in bytes.
  static std::int64_t status_bytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
    }
    return 0;
  }

  std::int64_t rss_start_ = 0;
  sqlite3_int64 sqlite_start_ = 0;
  testing::HeapPeak heap_;
};

}  // namespace velk::document::bench
