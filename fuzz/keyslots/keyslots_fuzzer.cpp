// keyslots.cbor through the vault's reader. A file that parses has version 1
// (others are refused), writes back to bytes that parse to the same set, and
// every slot can be tried with a key without more than a refusal: the wrong
// key fails the tag, a wrapped key of the wrong size is named as such.
#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "velk/keyslots/keyslot_file.h"

using velk_fuzz::check;
namespace ks = velk::keyslots;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  auto file = ks::KeySlotFile::parse({bytes, size});
  if (!file) return 0;
  check(file->version == 1, "only version 1 is read");
  const auto written = file->encode();
  auto again = ks::KeySlotFile::parse(written);
  check(again.ok(), "what the vault writes it reads back");
  check(again->version == file->version && again->master_id == file->master_id &&
            again->slots == file->slots,
        "a slot set survives its own encoding");
  check(again->encode() == written, "the written form is stable");

  const std::array<std::byte, 32> kek{};
  for (const ks::Slot& slot : file->slots) {
    (void)ks::slot_kind_name(slot.kind);
    (void)ks::slot_aad(*file, slot.id, slot.kind);
    auto unwrapped = ks::unwrap_slot(*file, slot, kek);
    check(!unwrapped.ok(), "no slot opens with an all-zero key");
  }
  return 0;
}
