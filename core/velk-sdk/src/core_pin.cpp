/*
 * Keeps one pinned 32-byte core key in a file in the app's secrets directory. Storing seals the
 * key with the app's master secret, a fixed label and the app's name, wraps the result in a small
 * CBOR map and writes it atomically; loading takes these steps in reverse with the same three
 * inputs. No file is a normal, empty result, while a file that cannot be read, decoded or opened
 * is an error.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "value_text.h"
#include "velk/cbor/codec.h"
#include "velk/keyslots/atomic_write.h"
#include "velk/keyslots/sealed.h"
#include "velk/sdk/frame_format.h"
#include "velk/sdk/hello.h"

namespace velk::sdk {

namespace {

using keyslots::AppSecretsError;

std::span<const std::byte> as_bytes(std::span<const uint8_t> s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::span<const std::byte> name_bytes(const std::string& name) {
  return {reinterpret_cast<const std::byte*>(name.data()), name.size()};
}

// The whole file; nothing when it does not exist.
Result<std::optional<std::vector<uint8_t>>, AppSecretsError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT means that nothing is stored. Other failures, such as missing permission, are
    // reported, so they cannot pass for an absent pin.
    if (errno == ENOENT) return std::optional<std::vector<uint8_t>>{};
    return err(AppSecretsError::io(path, keyslots::SystemError::from_errno(errno)));
  }
  std::vector<uint8_t> data;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the value is saved first.
      const int e = errno;
      ::close(fd);
      return err(AppSecretsError::io(path, keyslots::SystemError::from_errno(e)));
    }
    if (n == 0) break;
    // read() may return less than the buffer holds, so only a result of 0 ends the loop.
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return std::optional<std::vector<uint8_t>>(std::move(data));
}

}  // namespace

std::vector<uint8_t> CorePin::encode(std::span<const uint8_t> sealed) {
  cbor::Map m;
  m.emplace_back(cbor::Value::text("version"), cbor::Value::integer(1));
  m.emplace_back(cbor::Value::text("sealed"), cbor::Value::bytes(sealed.data(), sealed.size()));
  // The map holds just two text keys, an integer and a byte string, so the encoding is taken to
  // succeed and value() is called without a check.
  return cbor::encode(cbor::Value::map(std::move(m))).value();
}

// Other keys, text or not, are skipped. A repeated, missing or wrongly typed `version` or `sealed`
// gives an error text, which load() turns into an invalid credential.
Result<std::vector<uint8_t>, std::string> CorePin::decode(std::span<const uint8_t> bytes) {
  auto value = cbor::decode(bytes, cbor::DecodeOptions{frame_format::kMaxDepth});
  if (!value) return err(value.error().message());
  if (!value->is_map()) return err(invalid_type(*value, "struct CorePinFile"));
  bool have_version = false;
  // The optional doubles as the marker for duplicates, so an empty byte string still counts as
  // present.
  std::optional<std::vector<uint8_t>> sealed;
  for (const auto& [k, v] : value->as_map()) {
    if (!k.is_text()) continue;
    if (k.as_text() == "version") {
      if (have_version) return err(std::string("duplicate field `version`"));
      if (!v.is_integer() || v.as_integer() < 0 || v.as_integer() > std::numeric_limits<uint32_t>::max()) {
        return err(invalid_type(v, "u32"));
      }
      have_version = true;
    } else if (k.as_text() == "sealed") {
      if (sealed) return err(std::string("duplicate field `sealed`"));
      if (!v.is_bytes()) return err(invalid_type(v, "bytes"));
      sealed = v.as_bytes();
    }
  }
  if (!have_version) return err(std::string("missing field `version`"));
  if (!sealed) return err(std::string("missing field `sealed`"));
  return std::move(*sealed);
}

Result<std::optional<Key32Bytes>, AppSecretsError> CorePin::load(const keyslots::AppSecrets& secrets) {
  const auto path = secrets.dir() / kFileName;
  auto file = read_file(path);
  if (!file) return err(std::move(file).error());
  if (!file->has_value()) return std::optional<Key32Bytes>{};
  auto sealed = decode(**file);
  if (!sealed) return err(AppSecretsError::invalid_credential(sealed.error()));
  auto opened = keyslots::open_sealed(secrets.master().span(), kLabel, name_bytes(secrets.app_name()),
                                      as_bytes(*sealed));
  if (!opened) return err(AppSecretsError(opened.error()));
  // Opening the seal does not fix the length of what was inside, and the memcpy below reads
  // exactly 32 bytes.
  if (opened->size() != 32) return err(AppSecretsError::invalid_credential("pinned core key is not 32 bytes"));
  Key32Bytes key{};
  std::memcpy(key.data(), opened->span().data(), 32);
  return std::optional<Key32Bytes>(key);  // `opened` wipes itself
}

// The span type fixes the key at 32 bytes, the only length load() accepts.
Result<void, AppSecretsError> CorePin::store(const keyslots::AppSecrets& secrets,
                                             std::span<const uint8_t, 32> key) {
  const auto blob = keyslots::seal(secrets.master().span(), kLabel, name_bytes(secrets.app_name()),
                                   as_bytes(key));
  const auto* p = reinterpret_cast<const uint8_t*>(blob.data());
  const auto file = encode(std::span<const uint8_t>(p, blob.size()));
  return keyslots::atomic_write(secrets.dir() / kFileName,
                                std::span<const std::byte>(reinterpret_cast<const std::byte*>(file.data()), file.size()));
}

}  // namespace velk::sdk
