// The store's renderer, failing its next `failures` calls as a full disk
// would: the mirror tests' stand-in for a rendered.db that lags ds.db.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velk/document/hooks.h"

namespace velk::dashboard::testing {

class RendersFailing final : public document::RenderHandler {
 public:
  explicit RendersFailing(std::shared_ptr<document::RenderHandler> real) : real_(std::move(real)) {}
  std::atomic<int> failures{0};

  Status render(const std::vector<document::RenderOp>& ops) override {
    if (failures > 0) {
      --failures;
      return err(std::string("disk full"));
    }
    return real_->render(ops);
  }

 private:
  std::shared_ptr<document::RenderHandler> real_;
};

}  // namespace velk::dashboard::testing
