// app-credential.cbor through the vault's reader. A record that parses
// writes back to bytes that parse to the same record (137 bytes when its
// fields have the sizes the vault writes), and its sealed seed can be tried
// with a key: without the right master key it is refused, never opened.
#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "velk/keyslots/app_credential.h"
#include "velk/keyslots/sealed.h"

using velk_fuzz::check;
namespace ks = velk::keyslots;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  auto credential = ks::AppCredential::parse({bytes, size});
  if (!credential) return 0;
  const auto written = credential->encode();
  if (credential->pubkey.size() == 32 && credential->sealed_seed.size() == 72) {
    check(written.size() == 137, "a credential of the written sizes is 137 bytes");
  }
  auto again = ks::AppCredential::parse(written);
  check(again.ok(), "what the vault writes it reads back");
  check(again->version == credential->version && again->pubkey == credential->pubkey &&
            again->sealed_seed == credential->sealed_seed,
        "a credential survives its own encoding");

  const std::array<std::byte, 32> master{};
  const std::array<std::byte, 4> aad{std::byte{'n'}, std::byte{'o'}, std::byte{'t'}, std::byte{'e'}};
  auto seed = ks::open_sealed(master, "app-credential", aad, credential->sealed_seed);
  check(!seed.ok(), "a sealed seed never opens under an all-zero key");
  return 0;
}
