// A verifier that finds every signature valid at once: the benchmarks of
// intake measure the storing, not the core's checks.
#pragma once

#include "velk/document/hooks.h"

namespace velk::document::bench {

class AllValid final : public SignatureVerifier {
 public:
  VerifyOutcome verify(std::span<const std::uint8_t>, const Hash&, const Signature&,
                       std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    return VerifyOutcome::Valid;
  }
};

}  // namespace velk::document::bench
