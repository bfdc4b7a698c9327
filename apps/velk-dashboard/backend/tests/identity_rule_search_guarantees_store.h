// A device of Ann's taking a history of identity_rule_search_histories.h
// through a real store (ds.db and rendered.db as the backend sets them up),
// each signature checked with Ed25519 as the core checks it for the
// backend's verify responder, and the signer proof the store pushes to its
// core.
#pragma once

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core_signed_edits.h"
#include "identity_log_fixture.h"
#include "identity_rule_search_histories.h"
#include "ed25519_core.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/remembered_signers.h"
#include "velk/dashboard/signer_proof_push.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing::search::guarantees {


class StoreDevice {
 public:
  explicit StoreDevice(const RealAnn& ann) : ann_(ann), log_(100, ann.listings(), folder()) {
    EXPECT_EQ(log_.uid, ann.uid());
    log_.store->verifier = verifier_answered_by<Ed25519Core>(*log_.store);
  }

  // Takes every entry of `h`: by time, or in reverse with, before each
  // honest entry, a copy of it under another claim and one with a
  // stranger's signature beside; offered again (as a peer serves its log
  // again) until a round stores nothing new.
  void take(const History& h, bool reversed) {
    std::vector<document::LogEntry> order;
    for (const Written& w : h.entries) order.push_back(w.entry);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.time < b.time; });
    if (reversed) {
      std::reverse(order.begin(), order.end());
      std::vector<document::LogEntry> with_copies;
      for (const document::LogEntry& e : order) {
        const auto it = std::find_if(h.entries.begin(), h.entries.end(),
                                     [&](const Written& w) { return w.entry.hash == e.hash; });
        if (!it->thief) {
          document::LogEntry other_claim = e;
          other_claim.signatures->front().claim = ann_.claim(e.time + 1);
          with_copies.push_back(std::move(other_claim));
          document::LogEntry beside = e;
          beside.signatures->push_back(ann_.signature(kStrangerK, e.hash, e.time));
          with_copies.push_back(std::move(beside));
        }
        with_copies.push_back(e);
      }
      order = std::move(with_copies);
    }
    std::size_t before = stored();
    for (int round = 0; round < 6; ++round) {
      for (const auto& e : order) {
        auto outcome = document::inject(*log_.store, document::PeerLogEntry::from_log_entry(e), log_.uid);
        EXPECT_TRUE(outcome.ok()) << outcome.error().display();
      }
      const std::size_t now = stored();
      if (now == before) return;
      before = now;
    }
  }

  Outcome shown() const { return shown_by(log_); }

  std::set<Bytes> listed() const { return log_.listed(); }

  // Which of the keys the proof pushed to the core proves; none when no
  // proof is pushed.
  std::optional<std::set<Bytes>> proven() const {
    ProofCore core{log_.uid, {}};
    MirrorEnv env;
    env.core = core.call();
    env.store = log_.store.get();
    SignerProofPusher().run(env);
    if (core.proof.empty()) return std::nullopt;
    std::set<Bytes> out;
    for (const Keys& k : keys()) {
      if (velk_prove_signer(log_.uid.data(), k.key.public_key, core.proof).verdict == velk_proof_verdict::proven) {
        out.insert(k.id());
      }
    }
    return out;
  }

 private:
  // Entries and signatures stored.
  std::size_t stored() const {
    const auto entries = log_.store->persistence->log_for_root(log_.root).value();
    std::size_t n = 0;
    for (const auto& e : entries) n += 1 + (e.signatures ? e.signatures->size() : 0);
    return n;
  }

  static std::filesystem::path folder() {
    std::error_code error;
    const std::filesystem::path shm("/dev/shm");
    return std::filesystem::is_directory(shm, error) && ::access(shm.c_str(), W_OK) == 0
               ? shm
               : std::filesystem::temp_directory_path();
  }

  const RealAnn& ann_;
  IdentityLog log_;
};

}  // namespace velk::dashboard::testing::search::guarantees
