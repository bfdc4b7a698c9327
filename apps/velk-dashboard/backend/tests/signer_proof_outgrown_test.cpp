// A removal after which the proof no longer fits a certificate (one entry
// too many, or an entry too large) must not leave the core carrying the
// proof handed before it, which still proves the removed device: the proof
// is withdrawn, and handed afresh once one fits again.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core_signed_edits.h"
#include "identity_log_fixture.h"
#include "velk/cbor/codec.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/signer_proof_push.h"

namespace velk::dashboard::testing {
namespace signer_proof_outgrown {

// A core that lists the identity as this device's and carries what it is
// handed: a proof, or none once the proof is withdrawn (handed null).
struct CarryingCore {
  Bytes uid;
  std::optional<Bytes> carried;
  int updates = 0;
  CoreCall call() {
    return [this](const std::string& op, cbor::Value args) -> Result<cbor::Value, std::string> {
      if (op == "identity.list") {
        return own_identity_listed(uid);
      }
      if (op == "identity.update") {
        ++updates;
        const cbor::Value* proof = args.as_array().at(1).find("proof");
        EXPECT_NE(proof, nullptr);
        if (proof != nullptr && proof->is_null()) {
          carried.reset();
        } else if (proof != nullptr) {
          carried = cbor::encode(*proof).value();
        }
      }
      return cbor::Value::boolean(true);
    };
  }
  MirrorEnv env(const IdentityLog& log) {
    MirrorEnv e;
    e.core = call();
    e.store = log.store.get();
    return e;
  }
  bool proves(const IdentityLog& log, const Keys& k) const {
    return carried && velk_prove_signer(log.uid.data(), k.key.public_key, *carried).verdict == velk_proof_verdict::proven;
  }
};

// Ann's genesis lists the laptop first and the phone; the phone adds
// `devices` devices, which stay. The laptop is stolen and the phone removes
// it, the removal carrying `note` bytes beside its edit; then the phone
// removes the first device it added.
TEST(SignerProofOutgrown, AProofThatNoLongerFitsIsWithdrawnAndHandedAgainOnceItFits) {
  struct Row {
    const char* what;
    std::uint8_t devices;
    std::size_t note;
    bool fits_after_removal;
    bool fits_after_second_removal;
  };
  const Row rows[] = {
      {"control: the removal fits", 2, 0, true, true},
      {"the removal is a 17th entry the proof needs", 16, 0, false, true},
      {"the removal carries 11 KiB", 2, 11 * 1024, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Keys laptop(1), phone(2);
    const IdentityLog log(1000, {laptop.listing(), phone.listing()});
    std::vector<Keys> added;
    for (std::uint8_t k = 0; k < row.devices; ++k) {
      added.emplace_back(static_cast<std::uint8_t>(10 + k));
      const std::int64_t time = 2000 + 10 * k;
      log.take(signed_as_core(log.edit(time, 2, signers_op("$push", added.back().listing())), log.uid, time, phone));
    }
    const auto removal = [&](const Keys& device, std::int64_t time, std::size_t note) {
      std::vector<std::pair<std::string, cbor::Value>> notes{
          {kRemovedSigners, cbor::Value::array({cbor::Value::bytes(device.id())})},
          {kKeptEntries, cbor::Value::array()}};
      if (note > 0) notes.emplace_back("note", cbor::Value::bytes(Bytes(note, 7)));
      const cbor::Value pull =
          signers_op("$pull", cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(device.id())}}));
      return signed_as_core(log.edit(time, 2, pull, std::move(notes)), log.uid, time, phone);
    };

    CarryingCore core{log.uid, std::nullopt, 0};
    SignerProofPusher pusher;
    pusher.run(core.env(log));
    ASSERT_TRUE(core.proves(log, laptop)) << "the proof before the removal proves the laptop";
    ASSERT_TRUE(core.proves(log, phone));
    const Bytes before = *core.carried;

    log.take(removal(laptop, 5000, row.note));
    std::set<Bytes> listed{phone.id()};
    for (const Keys& k : added) listed.insert(k.id());
    ASSERT_EQ(hex_ids(log.listed()), hex_ids(listed));
    pusher.run(core.env(log));
    EXPECT_FALSE(core.proves(log, laptop)) << "the core still carries a proof of the removed laptop";
    EXPECT_EQ(core.proves(log, phone), row.fits_after_removal);
    if (!row.fits_after_removal) {
      EXPECT_FALSE(core.carried) << "the core carries a proof the store's answer does not give";
      // A program started again withdraws it too: what a core carries is
      // not known to it.
      CarryingCore restarted{log.uid, before, 0};
      SignerProofPusher().run(restarted.env(log));
      EXPECT_FALSE(restarted.carried);
    }
    const int handed = core.updates;
    pusher.run(core.env(log));
    EXPECT_EQ(core.updates, handed) << "handed again with nothing changed";

    log.take(removal(added.front(), 6000, 0));
    pusher.run(core.env(log));
    EXPECT_FALSE(core.proves(log, laptop));
    EXPECT_FALSE(core.proves(log, added.front()));
    EXPECT_EQ(core.proves(log, phone), row.fits_after_second_removal);
    EXPECT_EQ(core.proves(log, added.back()), row.fits_after_second_removal);
    if (!row.fits_after_second_removal) {
      EXPECT_FALSE(core.carried);
    }
  }
}

}  // namespace signer_proof_outgrown
}  // namespace velk::dashboard::testing
