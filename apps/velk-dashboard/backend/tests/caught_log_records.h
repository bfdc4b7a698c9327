// The logging facade's records, caught for a test: while it lives, an
// instance is the facade's output for every level; the facade is left with
// no output afterwards, as the program runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "velk/app_base/log_facade.h"

namespace velk::testing {

class CaughtLogRecords {
 public:
  struct Record {
    app_base::LogLevel level;
    std::string target;
    std::string text;
    bool operator==(const Record&) const = default;
    friend void PrintTo(const Record& r, std::ostream* out) {
      *out << "{level " << static_cast<int>(r.level) << ", \"" << r.target << "\", \"" << r.text << "\"}";
    }
  };

  CaughtLogRecords() { app_base::set_log_output(output_, app_base::LogLevel::Trace); }
  ~CaughtLogRecords() { app_base::set_log_output(nullptr); }
  CaughtLogRecords(const CaughtLogRecords&) = delete;
  CaughtLogRecords& operator=(const CaughtLogRecords&) = delete;

  std::vector<Record> records() const {
    std::lock_guard lock(output_->mutex);
    return output_->records;
  }

  // The first record whose text starts with `prefix`, waiting for it up to
  // `limit`.
  std::optional<Record> wait_for(std::string_view prefix,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(output_->mutex);
    std::optional<Record> found;
    output_->changed.wait_for(lock, limit, [&] {
      for (const Record& r : output_->records) {
        if (r.text.starts_with(prefix)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  struct Output final : app_base::LogOutput {
    void write(app_base::LogLevel level, std::string_view target, std::string_view text) override {
      {
        std::lock_guard lock(mutex);
        records.push_back({level, std::string(target), std::string(text)});
      }
      changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Record> records;
  };
  std::shared_ptr<Output> output_ = std::make_shared<Output>();
};

}  // namespace velk::testing
