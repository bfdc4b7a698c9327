// Local discovery that sends and hears nothing and names the host address a
// test gives it: the own direct address without the machine's interfaces.
#pragma once

#include <string>

#include "velk/core/services.h"

namespace velk_test {

class fixed_address_discovery final : public velk_local_discovery {
 public:
  void setup() override {}
  bool host_address(std::string* out) override {
    if (address.empty()) return false;
    *out = address;
    return true;
  }
  std::string address;  // dotted IPv4; empty: the host has none
};

}  // namespace velk_test
