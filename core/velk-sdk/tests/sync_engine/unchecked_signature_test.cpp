// A signature check that could not run refuses nothing. The core answers
// "identity.verify" with null when it holds no key for the signer and no
// admin app answered in its place: none was listening, or the one that was
// could not make the check (its own call to the core failed). An
// application that knows the signer takes that null for a check not made;
// a time-out and a full core come back as errors. In every case the entry
// is neither refused nor passed, and it is stored once the check can run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "../core_script.h"
#include "sync_pair.h"
#include "velk/document/sqlite/sqlite_persistence.h"
#include "velk/document/store_ops/inject.h"
#include "velk/sdk/signing.h"

namespace velk::sdk {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Kind = document::PulledEntryOutcome::Kind;

const Bytes kIdentity(32, 0x1d), kSigner(32, 0x5d), kReader(32, 0xb5);

// How the core answers "identity.verify".
enum class Core { NullAnswer, NoAnswer, Full, Valid };

// A reader whose store checks signatures through a scripted core; the
// application knows kIdentity's signer kSigner.
struct CheckingReader {
  explicit CheckingReader(const std::string& name) {
    script = std::make_unique<CoreScript>([this](int fd, const cbor::Value& request) {
      Core answer;
      {
        std::lock_guard lock(mutex);
        answer = core;
      }
      if (answer == Core::NoAnswer) return;
      (void)FakeCore::send(fd, answer == Core::Full ? CoreScript::error(request, 63, "rpc-server request memory full")
                               : CoreScript::ack(request, answer == Core::Valid ? cbor::Value::boolean(true)
                                                                                 : cbor::Value::null()));
    });
    ConnectOptions options;
    options.credential = generate_signing_key();
    options.clock = clock;
    link = std::make_shared<KernelLink>(App::connect_fd(script->app_fd(), "reader", options).value());
    store = std::make_shared<document::DocumentStore>(
        std::make_shared<document::sqlite::SqlitePersistence>(document::sqlite::open_plain_ds(temp_db(name)).value()));
    auto verifier = std::make_shared<CoreVerifier>(link);
    verifier->set_known_signer([](const Bytes& uid, const Bytes& signer) { return uid == kIdentity && signer == kSigner; });
    store->verifier = verifier;
  }
  ~CheckingReader() {
    store.reset();
    link.reset();
    script.reset();
  }
  void answer(Core c) {
    std::lock_guard lock(mutex);
    core = c;
  }
  // Takes `item` as a discover reply holding it alone; while the core does
  // not answer, moves the clock past the call's deadline.
  Kind take(const document::SyncItem& item) {
    auto taken = std::async(std::launch::async, [&] {
      return document::inject_pulled_entries(*store, kReader, std::span(&item, 1), false)[0].kind;
    });
    while (taken.wait_for(20ms) != std::future_status::ready) clock->advance(1s);
    return taken.get();
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<CoreScript> script;
  std::shared_ptr<KernelLink> link;
  std::shared_ptr<document::DocumentStore> store;
  std::mutex mutex;
  Core core = Core::NullAnswer;
};

// A note of kIdentity's, signed by `signer`.
document::SyncItem note_signed_by(const Bytes& signer) {
  document::Document d;
  d.set("_type", T("note"));
  d.set("uid", cbor::Value::bytes(kIdentity));
  d.set("title", T("checked later"));
  d.set("time", I(1000));
  document::SyncItem item;
  item.data = d.hashable_bytes().value();
  item.hash = document::sha256_digest(item.data);
  item.signatures = std::vector<document::Signature>{{kIdentity, "ed25519", Bytes(64, 1), signer, {}}};
  return item;
}

TEST(UncheckedSignature, ACheckThatCouldNotRunLeavesTheEntryToBeTriedAgain) {
  struct Case {
    const char* name;
    Core core;
  };
  for (const Case& c : {Case{"the admin app's own check failed (null)", Core::NullAnswer},
                        Case{"no admin app listening (null)", Core::NullAnswer},
                        Case{"time-out", Core::NoAnswer}, Case{"core full", Core::Full}}) {
    SCOPED_TRACE(c.name);
    CheckingReader reader(std::string("unchecked-") + std::to_string(static_cast<int>(c.core)));
    const auto item = note_signed_by(kSigner);
    reader.answer(c.core);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reader.take(item), Kind::Dropped);  // not passed: the cursor holds before it
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(reader.store->persistence->is_refused(item.hash).value());
    reader.answer(Core::Valid);
    EXPECT_EQ(reader.take(item), Kind::Applied);
  }
}

// A null for a signer the application does not know either is an unknown
// signer: the entry is passed, waiting for the signer's identity document.
TEST(UncheckedSignature, ANullForASignerNobodyKnowsIsAnUnknownSigner) {
  CheckingReader reader("unknown-signer");
  const auto item = note_signed_by(Bytes(32, 0x77));
  reader.answer(Core::NullAnswer);
  EXPECT_EQ(reader.take(item), Kind::UnknownSigner);
  EXPECT_TRUE(reader.store->persistence->is_refused(item.hash).value());
}

}  // namespace
}  // namespace velk::sdk
