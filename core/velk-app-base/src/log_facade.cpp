/*
 * Passes log records to one process-wide output that can be replaced at run time. Writers and
 * log_flush copy the shared pointer under the mutex and call the output after releasing it, so a
 * replaced output stays alive until calls in progress end.
 */
#include "velk/app_base/log_facade.h"

#include <mutex>
#include <utility>

namespace velk::app_base {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<LogOutput> output;
  LogLevel max_level = LogLevel::Info;
};

Installed& installed() {
  static Installed* state = new Installed;  // outlives every thread that logs
  return *state;
}

// The output that takes `level`, copied out so no lock is held while it runs.
std::shared_ptr<LogOutput> output_for(LogLevel level) {
  auto& s = installed();
  std::lock_guard lock(s.mutex);
  // A higher number is a less urgent level: those above max_level are dropped, as is everything
  // before an output is set.
  if (!s.output || static_cast<int>(level) > static_cast<int>(s.max_level)) return nullptr;
  return s.output;
}

}  // namespace

void set_log_output(std::shared_ptr<LogOutput> output, LogLevel max_level) {
  auto& s = installed();
  std::lock_guard lock(s.mutex);
  s.output = std::move(output);
  s.max_level = max_level;
}

bool log_enabled(LogLevel level) { return output_for(level) != nullptr; }

void log_record(LogLevel level, std::string_view target, std::string_view text) {
  if (auto output = output_for(level)) output->write(level, target, text);
}

void log_flush() {
  // Flushing does not look at max_level.
  std::shared_ptr<LogOutput> output;
  {
    auto& s = installed();
    std::lock_guard lock(s.mutex);
    output = s.output;
  }
  if (output) output->flush();
}

}  // namespace velk::app_base
