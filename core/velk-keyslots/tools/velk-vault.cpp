// velk-vault: opens (or creates) an app vault from the command line, for
// people checking a vault and for tests.
//
//   velk-vault unlock DIR NAME
//
// Writes the vault's unlock line to standard error and the app id (64 hex
// digits) to standard output; exits 1 with the error text when the vault
// cannot be unlocked, 2 on a usage error.
#include <cstdio>
#include <string_view>

#include "velk/keyslots/app_vault.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: velk-vault unlock DIR NAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "unlock") return usage();
  auto secrets = velk::keyslots::AppVault::unlock(argv[2], argv[3]);
  if (!secrets) {
    std::fprintf(stderr, "%s\n", secrets.error().c_str());
    return 1;
  }
  static const char* digits = "0123456789abcdef";
  for (std::byte b : (*secrets)->credential().app_id()) {
    std::fputc(digits[std::to_integer<unsigned>(b) >> 4], stdout);
    std::fputc(digits[std::to_integer<unsigned>(b) & 15], stdout);
  }
  std::fputc('\n', stdout);
  return 0;
}
