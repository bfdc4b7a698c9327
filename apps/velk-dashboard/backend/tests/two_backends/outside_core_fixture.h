// Two backends, A's linked to a core in a process of its own (which a test
// may kill and start again on the same folder, or reach on its socket as
// any other app would), B's embedding its core.
#pragma once

#include <memory>
#include <string>

#include "core_process.h"
#include "two_backends_fixture.h"

namespace velk::dashboard::testing {

class TwoBackendsOneOutsideCore : public TwoBackends {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/velk-core-XXXXXX";
    core_dir_ = ::mkdtemp(tmpl.data());
    core_ = std::make_unique<CoreProcess>(VELK_CORE_BIN, core_dir_);
    ASSERT_TRUE(core_->start()) << core_->log();
    a_outside_core_ = core_->socket();
    TwoBackends::SetUp();
  }
  void TearDown() override {
    TwoBackends::TearDown();
    if (HasFailure()) return;
    core_.reset();
    std::error_code ignored;
    fs::remove_all(core_dir_, ignored);
  }

  std::string logs() const { return a_->backend.log() + core_->log() + b_->backend.log(); }

  fs::path core_dir_;
  std::unique_ptr<CoreProcess> core_;
};

}  // namespace velk::dashboard::testing
