#include "velk/app_base/app_databases.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "velk/dbcrypt/dbcrypt.h"
#include "velk/document/errors.h"
#include "velk/keyslots/cipher_provider.h"

namespace velk::app_base {

namespace {

namespace sqlite = document::sqlite;

// As rendered.db's: a large transaction grows the write-ahead log by all it
// writes, and without a limit the file keeps that size for good once
// checkpointed. Past the limit it is cut back when the log starts over.
constexpr const char* kWalSettings =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 8388608;";

}  // namespace

sqlite::BlockingRunner blocking_runner(sdk::Executor& runtime) {
  return [&runtime](std::function<void()> job) -> Result<void, std::string> {
    // A statement asked for from the blocking pool runs on the asking thread:
    // it would wait for the hop anyway, and each hop wakes two threads.
    if (runtime.on_blocking_thread()) return sqlite::run_inline(std::move(job));
    auto done = sdk::block_on(runtime.spawn_blocking(std::move(job)));
    if (!done) return err(std::move(done).error().text);
    return {};
  };
}

Result<sqlite::SharedConnection, document::DatabaseError> open_keyed_db(
    const std::filesystem::path& path, const document::DatabaseKey& key) {
  keyslots::install_database_cipher();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle owns the connection from here, so every failure closes it.
  auto connection = std::make_shared<sqlite::Connection>(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return err(document::DatabaseError{rc & 0xff, rc, std::nullopt});
    return err(document::last_database_error(raw));
  }
  // The settings run only once the key check has passed: nothing is written
  // to a file this key does not open.
  auto keyed = document::apply_cipher_key(raw, key);
  if (!keyed) return err(std::move(keyed).error());
  if (sqlite3_exec(raw, kWalSettings, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return err(document::last_database_error(raw));
  }
  return connection;
}

Result<SharedAppServices, std::string> open_ds(const std::filesystem::path& state_dir,
                                               std::shared_ptr<document::RenderHandler> renderer,
                                               std::shared_ptr<KernelLink> kernel,
                                               const std::optional<document::DatabaseKey>& key,
                                               sdk::Executor& runtime) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return err(fmt::format("create state dir: {}", ec.message()));

  const std::filesystem::path path = state_dir / kDsFileName;
  if (key) keyslots::install_database_cipher();
  auto job = runtime.spawn_blocking([path, key] {
    return key ? sqlite::open_encrypted_ds(path, *key) : sqlite::open_plain_ds(path);
  });
  auto joined = sdk::block_on(job);
  std::string failure;
  if (!joined) {
    failure = fmt::format("spawn_blocking: {}", joined.error().text);
  } else if (!joined.value()) {
    failure = fmt::format("{}: {}", key ? "open encrypted" : "open", joined.value().error().text());
  }
  if (!failure.empty()) {
    return err(fmt::format("open ds: {}", document::PersistenceError::backend(failure).display()));
  }

  auto persistence = std::make_shared<sqlite::SqlitePersistence>(std::move(joined.value()).value(),
                                                                  blocking_runner(runtime));
  auto store = std::make_shared<document::DocumentStore>(persistence);
  if (renderer) store->render_handler = std::move(renderer);
  if (kernel) {
    store->signer = std::make_shared<sdk::CoreSigner>(kernel);
    store->verifier = std::make_shared<sdk::CoreVerifier>(kernel);
  }

  auto services = std::make_shared<AppServices>();
  services->state_dir = state_dir;
  services->store = std::move(store);
  services->login = std::make_shared<LoginCell>();
  services->persistence = std::move(persistence);
  return services;
}

Result<document::RenderedDatabase, std::string> open_rendered_db(const std::filesystem::path& path,
                                                                 const document::DatabaseKey& key,
                                                                 sdk::Executor& runtime) {
  auto joined = sdk::block_on(runtime.spawn_blocking([path, key] { return document::open_rendered_db(path, key); }));
  if (!joined) return err(fmt::format("spawn_blocking: {}", joined.error().text));
  return std::move(joined).value();
}

}  // namespace velk::app_base
