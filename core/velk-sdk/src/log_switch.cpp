/*
 * Reports whether an environment variable was set, even to an empty value, when its name was first
 * asked about; the stored answer is reused, so later changes go unseen.
 */
#include "velk/sdk/log_switch.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace velk::sdk {

bool log_switch_on(std::string_view variable) {
  static std::mutex mutex;
  static auto* read = new std::map<std::string, bool, std::less<>>;  // outlives every thread that logs
  std::lock_guard lock(mutex);
  auto it = read->find(variable);
  if (it == read->end()) {
    std::string name(variable);
    const bool on = std::getenv(name.c_str()) != nullptr;
    it = read->emplace(std::move(name), on).first;
  }
  return it->second;
}

}  // namespace velk::sdk
