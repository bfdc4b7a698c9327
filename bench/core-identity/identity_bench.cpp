// identity.list and identity.get as the app server runs them (request frame
// in, reply frame out) over 50 local identities and 200 contacts; and writing
// the identity file at its 256 KiB cap.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "velk/core/app/app_registry.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/cbor.h"
#include "velk/core/core.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/identity_export.h"
#include "velk/core/identity/identity_format.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity_service.h"
#include "velk/core/platform.h"
#include "velk/core/rpc_server.h"

namespace {

struct Table {
  std::string dir;
  std::unique_ptr<velk_identity_db> db;

  // `local` identities with `signers` signers and `hosts` hosts each, plus
  // `contacts` stored contact identities spread over the local ones.
  Table(int local, int contacts, int signers, int hosts) {
    char pattern[] = "/tmp/velk-identity-bench-XXXXXX";
    dir = mkdtemp(pattern);
    velk_store_env env;
    env.dir = dir;
    db = std::make_unique<velk_identity_db>(env);
    for (int i = 0; i < local + contacts; ++i) {
      velk_identity id;
      std::memcpy(id.uid, &i, sizeof i);
      id.uid[31] = 1;
      std::snprintf(id.name, sizeof id.name, "identity %d", i);
      id.signer_count = signers;
      for (int s = 0; s < signers; ++s) {
        id.signers[s].public_key[0] = static_cast<uint8_t>(s);
        std::memcpy(id.signers[s].public_key + 1, &i, sizeof i);
        id.signers[s].has_private_key = i < local;
        std::snprintf(id.signers[s].name, sizeof id.signers[s].name, "signer %d", s);
      }
      id.has_private_key = i < local;
      for (int h = 0; h < hosts; ++h) {
        velk_host host;
        host.host_id[0] = static_cast<uint8_t>(h);
        std::snprintf(host.name, sizeof host.name, "host %d", h);
        std::snprintf(host.transports[0], kVelkTransportSize, "velk://127.0.0.1:%d", 4000 + h);
        host.transport_count = 1;
        id.hosts.push_back(host);
      }
      if (i >= local) {
        auto owner = db->records.begin();
        std::advance(owner, (i - local) % local);
        owner->contacts.push_back(velk_id32_from(id.uid));
      }
      velk_identity_store(db.get(), &id);
    }
  }
  ~Table() { std::filesystem::remove_all(dir); }
};

size_t g_reply_bytes = 0;
int count_reply(void*, const uint8_t*, size_t length) {
  g_reply_bytes += length;
  return 0;
}

// The core's own table filled once (the core is one per process), in a
// temporary working directory, and an admin app's requests served by a
// server holding the real operation entries.
struct Served {
  velk_rpc_server* server = nullptr;
  velk_app_entry admin{};
  std::vector<uint8_t> uids;
  std::string dir;

  Served() {
    velk_platform_install_defaults();
    velk_platform_set_printf([](const char*, va_list) { return 0; });
    char pattern[] = "/tmp/velk-identity-bench-core-XXXXXX";
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) std::abort();
    dir = pattern;
    velk_core* core = velk_core_get();
    Table t(50, 200, 2, 1);
    for (velk_identity& id : t.db->records) {
      uids.insert(uids.end(), id.uid, id.uid + 32);
      velk_identity copy = id;
      velk_identity_store(velk_core_identities(core), &copy);
    }
    server = velk_rpc_server_init(core, count_reply);
    for (const velk_app_op& op : velk_app_op_table()) velk_rpc_server_register(server, &op.entry);
    admin.admin = 1;
    std::strcpy(admin.name, "bench");
  }

  ~Served() { std::filesystem::remove_all(dir); }

  static Served& get() {
    static Served s;
    return s;
  }

  // {op, args: [uid?], id: 1}
  static std::vector<uint8_t> request(const char* op, const uint8_t* uid) {
    std::vector<uint8_t> frame(256);
    velk_cbor_writer w;
    velk_cbor_writer_init(&w, frame.data(), frame.size());
    velk_cbor_append_string(&w, "op", op);
    velk_cbor_open_array(&w, "args");
    if (uid) velk_cbor_append_bytes_item(&w, uid, 32);
    velk_cbor_close_array(&w);
    velk_cbor_append_int(&w, "id", 1);
    frame.resize(velk_cbor_writer_finish(&w));
    return frame;
  }
};

void BM_IdentityList(benchmark::State& state) {
  Served& s = Served::get();
  std::vector<uint8_t> frame = Served::request("identity.list", nullptr);
  for (auto _ : state) {
    g_reply_bytes = 0;
    velk_rpc_server_receive(s.server, nullptr, &s.admin, frame.data(), frame.size());
  }
  state.counters["reply_bytes"] = static_cast<double>(g_reply_bytes);
}
BENCHMARK(BM_IdentityList)->Unit(benchmark::kMicrosecond);

void BM_IdentityGet(benchmark::State& state) {
  Served& s = Served::get();
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i < s.uids.size(); i += 32) frames.push_back(Served::request("identity.get", &s.uids[i]));
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& frame = frames[i++ % frames.size()];
    velk_rpc_server_receive(s.server, nullptr, &s.admin, frame.data(), frame.size());
  }
}
BENCHMARK(BM_IdentityGet)->Unit(benchmark::kMicrosecond);

// The whole file written (encode, write, fsync, rename) with the table just
// under the 256 KiB cap.
void BM_SaveAtCap(benchmark::State& state) {
  Table t(1, 0, 16, 0);
  // Grow the table until the next identity would pass the cap.
  velk_identity templ = t.db->records.front();
  for (int i = 1;; ++i) {
    velk_identity id = templ;
    std::memcpy(id.uid, &i, sizeof i);
    id.uid[30] = 7;
    velk_identity_store(t.db.get(), &id);
    if (velk_identity_db_save(t.db.get()) != 0) {
      velk_identity_remove(t.db.get(), t.db->records.back().uid);
      break;
    }
  }
  auto size = std::filesystem::file_size(t.dir + "/" + velk_identity_format::kFileName);
  state.counters["file_bytes"] = static_cast<double>(size);
  for (auto _ : state) {
    if (velk_identity_db_save(t.db.get()) != 0) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveAtCap)->Unit(benchmark::kMillisecond);

}  // namespace
