#include "velk/keyslots/atomic_write.h"

#include "durable_write.h"

namespace velk::keyslots {

std::filesystem::path atomic_temp_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  // path::replace_extension follows the same rule: the last dot, unless it
  // starts the file name, begins the extension.
  tmp.replace_extension("tmp");
  return tmp;
}

Result<void, AppSecretsError> atomic_write(const std::filesystem::path& path,
                                           std::span<const std::byte> data) {
  if (auto f = detail::durable_replace(path, atomic_temp_path(path), data)) {
    return err(AppSecretsError::io(f->path, f->error));
  }
  return {};
}

}  // namespace velk::keyslots
