// An app server that serves nothing and notes the signals the core sends
// its admin apps, for tests that check that apps are told of a change.
#pragma once

#include <string>
#include <vector>

#include "velk/core/services.h"

namespace velk_test {

class recording_apps final : public velk_app_server {
 public:
  int stdio_prepare() override { return 0; }
  int add_transport(const std::string&) override { return 0; }
  int start_transports() override { return 0; }
  void start_legacy(uint16_t) override {}
  bool output_backpressure() override { return false; }
  bool output_drained() override { return true; }
  void drop_stalled(int64_t) override {}
  void signal_admins(const char* name) override { signals.push_back(name); }
  std::vector<std::string> signals;
};

}  // namespace velk_test
