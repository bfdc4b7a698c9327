// The logging facade: level-tagged records with a target (the module that
// writes them), for diagnostics that are not the backend's plain stderr
// lines. Nothing is printed unless the application installs an output; a
// writer may ask first whether a level would be taken at all.
//
// Thread-safe: any thread may log while another installs an output.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace velk::app_base {

enum class LogLevel { Error = 1, Warn, Info, Debug, Trace };

class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual void write(LogLevel level, std::string_view target, std::string_view text) = 0;
  virtual void flush() {}
};

// Installs `output` for records up to `max_level` (null: none, the start).
void set_log_output(std::shared_ptr<LogOutput> output, LogLevel max_level = LogLevel::Info);

// Whether a record of `level` would reach an output.
bool log_enabled(LogLevel level);

// Hands the record to the output when it takes the level; drops it otherwise.
void log_record(LogLevel level, std::string_view target, std::string_view text);

// Flushes the installed output, if any.
void log_flush();

}  // namespace velk::app_base
