// A temporary folder, a captured log, a counting random source, a manual
// clock and recorded signals: what the stores need from the core.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velk/core/identity/identity_db.h"

// Stores under test get their surroundings from env(), whose callbacks read and write the members
// below. Those callbacks capture this, so nothing may call them once the fixture is gone.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velk-identity-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  velk_store_env env() {
    velk_store_env e;
    e.dir = dir;
    e.log = [this](const std::string& line) { log.push_back(line); };
    e.random = [this](void* buffer, size_t length) {
      auto* p = static_cast<uint8_t*>(buffer);
      // The counter carries on between calls: a first request for 32 bytes gets 1 to 32, the next
      // 33 to 64. Being a uint8_t it wraps from 255 to 0, so values repeat after 256 bytes.
      for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(next_random++);
      return 0;
    };
    // Reads now at each call, so a test moves time by assigning to it, even after the environment
    // was handed out.
    e.wall_seconds = [this] { return now; };
    e.signal_admins = [this](const char* name) { admin_signals.push_back(name); };
    e.signal_apps = [this](const char* name) { app_signals.push_back(name); };
    return e;
  }

  std::string file(const char* name) const { return dir + "/" + name; }

  std::vector<uint8_t> read_file(const char* name) const {
    std::ifstream in(file(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  void write_file(const char* name, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  bool logged(const std::string& line) const {
    for (const std::string& l : log) {
      if (l == line) return true;
    }
    return false;
  }

  std::string dir;
  std::vector<std::string> log;
  std::vector<std::string> admin_signals;
  std::vector<std::string> app_signals;
  uint8_t next_random = 1;
  int64_t now = 1700000000;
};

// Different tags give different uids and signer keys. With local set, the signer and the identity
// are both flagged as holding a private key, so the two flags agree.
inline velk_identity make_identity(uint8_t tag, const char* name, bool local) {
  velk_identity id;
  id.uid[0] = tag;
  id.uid[31] = 0x5a;
  std::snprintf(id.name, sizeof id.name, "%s", name);
  id.signer_count = 1;
  id.signers[0].public_key[0] = tag;
  id.signers[0].public_key[1] = 0x77;
  if (local) {
    id.signers[0].has_private_key = 1;
    id.signers[0].private_key[0] = tag;
    id.has_private_key = 1;
  }
  return id;
}

// Marks byte 2 of the public key where make_identity marks byte 1, and byte 5 of the private key
// where that one marks byte 0.
inline velk_signer make_signer(uint8_t tag, bool with_private_key) {
  velk_signer s;
  s.public_key[0] = tag;
  s.public_key[2] = 0x33;
  if (with_private_key) {
    s.has_private_key = 1;
    s.private_key[5] = tag;
  }
  return s;
}
