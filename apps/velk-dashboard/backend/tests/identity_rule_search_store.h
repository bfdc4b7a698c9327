// The identity rule search's cases taken by a real store: ds.db and
// rendered.db as the backend sets them up (IdentityLog), each signature of
// Ann's checked as the backend answers the core's verify request (the core
// of a device that holds no key of Ann's, a contact's, asks it for every
// one), entries taken reply by reply as the puller takes them (signatures
// checked ahead, the reply taken once more from its first unknown signer
// when it stored something), what the store wants fetched again offered
// again by the peer it names, and a restart in between where a plan asks
// for one.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_rule_search.h"
#include "keyed_signatures.h"
#include "velk/dashboard/listener_threads.h"
#include "velk/dashboard/remembered_signers.h"
#include "velk/dashboard/rendered_rows.h"
#include "velk/document/hex.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing::search {

// Checks signatures as a device's core does: one of another identity
// (Bob's) with the key it holds for it, one of Ann's with the backend's
// answer (ResponderVerifier); a null answer for a signer the backend knows
// is a check not made.
class ChecksAsTheCore final : public document::SignatureVerifier {
 public:
  ChecksAsTheCore(document::DocumentStore& store, Bytes ann) : ann_(std::move(ann)), backend_(keyed_verifier(store)) {
    ctx_.services = std::make_shared<app_base::AppServices>();
    ctx_.services->store = std::shared_ptr<document::DocumentStore>(std::shared_ptr<void>{}, &store);
  }

  document::VerifyOutcome verify(std::span<const std::uint8_t> uid, const document::Hash& hash,
                                 const document::Signature& entry, std::span<const std::uint8_t> claim,
                                 std::span<const std::uint8_t> data) override {
    using document::VerifyOutcome;
    const Bytes writer(uid.begin(), uid.end());
    if (writer != ann_) {
      return writer == Ann::bob() && entry.signer_id == signer_id(kBob) &&
                     entry.sign == keyed_signature(signer_key(kBob), hash)
                 ? VerifyOutcome::Valid
                 : VerifyOutcome::Invalid;
    }
    const VerifyOutcome outcome = backend_->verify(uid, hash, entry, claim, data);
    if (outcome == VerifyOutcome::Unknown && entry.signer_id && knows_signer(ctx_, writer, *entry.signer_id)) {
      return VerifyOutcome::Unchecked;
    }
    return outcome;
  }

 private:
  Bytes ann_;
  std::shared_ptr<ResponderVerifier> backend_;
  DashboardContext ctx_;  // for knows_signer
};

// How a device takes a case's entries.
struct Plan {
  const char* name;
  enum class Order { ByTime, Reversed, ThievesFirst, AnnFirst } order;
  std::size_t reply = 0;  // entries a reply; 0: all in one
  bool restart_halfway = false;
  bool restart_before_fetching_again = false;
  // Every entry not taken as the log's last is merged by a run beside the
  // store's turn, as on a long history.
  bool beside_turn = false;
};

inline const std::vector<Plan>& plans() {
  static const std::vector<Plan> all = {
      {"by time, in one reply", Plan::Order::ByTime, 0, false, false},
      {"in reverse, an entry a reply, a restart halfway", Plan::Order::Reversed, 1, true, false},
      {"the thieves' first, replies of three, a restart before fetching again", Plan::Order::ThievesFirst, 3, false,
       true},
      // What comes after the removals, the store may log without a replay.
      {"Ann's first, then the thieves' by time, an entry a reply", Plan::Order::AnnFirst, 1, false, false},
      {"in reverse, replies of two, merged beside the store's turn, a restart halfway", Plan::Order::Reversed, 2, true,
       false, true},
      {"the thieves' first, an entry a reply, merged beside the store's turn", Plan::Order::ThievesFirst, 1, false,
       false, true},
  };
  return all;
}

// A device of Ann's identity taking entries from two peers: Ann's other
// devices (Ann's own entries) and a contact relaying what the thieves
// wrote or copied.
class Device {
 public:
  explicit Device(const Ann& ann) : ann_(ann) {
    EXPECT_EQ(log_.uid, ann.uid());
    install();
  }

  static Bytes relay() { return Bytes(32, 0xc0); }
  static const Bytes& peer_of(const Ann& ann, const Item& item) {
    static const Bytes relaying = relay();
    return item.thief ? relaying : ann.uid();
  }

  // Takes `items` as the plan says, then what the peers offer again until
  // the device wants nothing more. False when that never ends.
  bool take(const std::vector<const Item*>& items, const Plan& plan) {
    beside_turn_ = plan.beside_turn;
    install();
    std::vector<const Item*> order = items;
    std::stable_sort(order.begin(), order.end(), [](const Item* x, const Item* y) {
      return x->entry.time < y->entry.time || (x->entry.time == y->entry.time && x->copy_of && !y->copy_of);
    });
    if (plan.order == Plan::Order::Reversed) std::reverse(order.begin(), order.end());
    if (plan.order == Plan::Order::ThievesFirst || plan.order == Plan::Order::AnnFirst) {
      const bool thieves = plan.order == Plan::Order::ThievesFirst;
      std::stable_partition(order.begin(), order.end(), [&](const Item* x) { return x->thief == thieves; });
    }
    const std::size_t per_reply = plan.reply == 0 ? std::max<std::size_t>(order.size(), 1) : plan.reply;
    std::vector<const Item*> dropped;
    for (std::size_t first = 0; first < order.size(); first += per_reply) {
      if (plan.restart_halfway && first > 0 && first / per_reply == (order.size() / per_reply + 1) / 2) restart();
      // A reply comes from one peer: split where the peer changes.
      std::vector<const Item*> part;
      const std::size_t end = std::min(order.size(), first + per_reply);
      for (std::size_t i = first; i < end; ++i) {
        if (!part.empty() && &peer_of(ann_, *part.back()) != &peer_of(ann_, *order[i])) {
          offer(part, dropped);
          part.clear();
        }
        part.push_back(order[i]);
      }
      offer(part, dropped);
    }
    if (plan.restart_before_fetching_again) restart();
    std::map<const Bytes*, std::vector<const Item*>> by_peer;
    for (const Item* item : order) by_peer[&peer_of(ann_, *item)].push_back(item);
    for (int round = 0; round < 8; ++round) {
      // A pull run comes after the store's clock has passed what it
      // stored: a check made in the same millisecond as an entry it
      // stored cannot tell whether that entry came before it.
      clock_past_log();
      // What a reply left unstored its peer offers again (its cursor did not
      // pass it); what the store wants fetched again, the peers it names
      // offer again from the start.
      auto wanted = log_.store->persistence->refetch_wanted();
      EXPECT_TRUE(wanted.ok());
      if (!wanted.ok()) return false;
      std::set<const Bytes*> again;
      for (const auto& entry : wanted->entries) {
        for (const auto& [peer, sent] : by_peer) {
          if (entry.peer.empty() || entry.peer == *peer) again.insert(peer);
        }
      }
      for (const Bytes& peer : wanted->overflowed) {
        for (const auto& [p, sent] : by_peer) {
          if (*p == peer) again.insert(p);
        }
      }
      if (again.empty() && dropped.empty()) return true;
      still_wanted.clear();
      for (const auto& entry : wanted->entries) {
        for (const Item* item : order) {
          if (item->entry.hash == entry.hash) still_wanted.push_back(item->label);
        }
      }
      for (const Item* item : dropped) still_wanted.push_back("(dropped) " + item->label);
      EXPECT_TRUE(log_.store->persistence->forget_refetch(wanted->through).ok());
      std::vector<const Item*> retry = std::move(dropped);
      dropped.clear();
      for (const Bytes* peer : again) {
        std::erase_if(retry, [&](const Item* item) { return &peer_of(ann_, *item) == peer; });
      }
      for (const Item* item : retry) offer({item}, dropped);
      for (const Bytes* peer : again) offer(by_peer[peer], dropped);
    }
    return false;
  }

  // What the last round of `take` still fetched again, when it never ended.
  std::vector<std::string> still_wanted;

  void restart() {
    log_.reopen();
    install();
  }

  // The device's own log in merge order.
  std::vector<document::LogEntry> own_log() const {
    return merge_ordered_log(*log_.store->persistence, log_.root).value_or(std::vector<document::LogEntry>{});
  }

  // What its rows and remembered signers hold.
  Outcome shown() const { return shown_by(log_); }

  // The entries of its log it remembers as not counting.
  std::set<document::Hash> passed_over() const {
    return stored_passed_over(*log_.store, log_.root).value_or(std::set<document::Hash>{});
  }

  // The signer ids (hex) of its current rendered signer rows.
  std::set<std::string> rendered_signers() const { return read_signer_history(log_.rendered, log_.uid).current; }

 private:
  // Waits for the wall clock to pass every receipt time ds.db holds (they
  // run ahead of it by one a millisecond when entries come faster).
  void clock_past_log() const {
    const auto received = log_.store->persistence->log_received_after(0);
    EXPECT_TRUE(received.ok());
    std::int64_t latest = 0;
    for (std::size_t i = 0; received.ok() && i < received.value().size(); ++i) {
      latest = std::max(latest, received.value()[i].received_at);
    }
    while (static_cast<std::int64_t>(document::now_millis()) <= latest) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void install() {
    log_.store->verifier = std::make_shared<ChecksAsTheCore>(*log_.store, ann_.uid());
    if (beside_turn_) {
      log_.store->merges.in_turn = 0;
      log_.store->intake_slice = std::chrono::hours(1);
    }
  }

  // One reply from the items' peer, taken as the puller takes it; what it
  // left unstored goes to `dropped`.
  void offer(const std::vector<const Item*>& reply, std::vector<const Item*>& dropped) {
    if (reply.empty()) return;
    using Kind = document::PulledEntryOutcome::Kind;
    std::vector<document::SyncItem> entries;
    for (const Item* item : reply) entries.push_back(document::PeerLogEntry::from_log_entry(item->entry));
    const document::PulledFrom from{peer_of(ann_, *reply.front()), nullptr};
    const auto& store = *log_.store;
    const auto checked = document::check_signatures_ahead(store, entries, from);
    auto outcomes = document::inject_pulled_entries(store, log_.uid, entries, false, &checked, from);
    const auto is = [](Kind kind) { return [kind](const document::PulledEntryOutcome& o) { return o.kind == kind; }; };
    const auto unknown = std::find_if(outcomes.begin(), outcomes.end(), is(Kind::UnknownSigner));
    if (unknown != outcomes.end() && std::any_of(outcomes.begin(), outcomes.end(), is(Kind::Applied))) {
      // Once more from the first unknown signer: the reply may have listed it.
      const auto first = static_cast<std::size_t>(unknown - outcomes.begin());
      std::vector<std::size_t> again;
      std::vector<document::SyncItem> retried;
      for (std::size_t i = first; i < entries.size(); ++i) {
        if (i < outcomes.size() && !is(Kind::UnknownSigner)(outcomes[i]) && !is(Kind::Dropped)(outcomes[i])) continue;
        again.push_back(i);
        retried.push_back(entries[i]);
      }
      const auto second = document::inject_pulled_entries(store, log_.uid, retried, false, nullptr, from);
      for (std::size_t k = 0; k < second.size(); ++k) {
        if (again[k] < outcomes.size()) outcomes[again[k]] = second[k];
      }
    }
    for (std::size_t i = 0; i < reply.size(); ++i) {
      if (i >= outcomes.size() || outcomes[i].kind == Kind::Dropped) dropped.push_back(reply[i]);
    }
  }

  // Memory when the machine has a folder of it: a search takes many
  // devices, and what a restart is about is what ds.db keeps, not the disk.
  static std::filesystem::path folder() {
    std::error_code error;
    const std::filesystem::path shm("/dev/shm");
    return std::filesystem::is_directory(shm, error) && ::access(shm.c_str(), W_OK) == 0
               ? shm
               : std::filesystem::temp_directory_path();
  }

  const Ann& ann_;
  bool beside_turn_ = false;
  IdentityLog log_{100, {signer_element(kPhone)}, folder()};
};

// The ids (hex) a state lists as its signers.
inline std::set<std::string> listed_in(const Bytes& state) {
  std::set<std::string> out;
  auto doc = document::Document::from_cbor(state);
  const cbor::Value* signers = doc ? doc->get("signers") : nullptr;
  for (std::size_t i = 0; signers != nullptr && signers->is_array() && i < signers->as_array().size(); ++i) {
    const cbor::Value* id = signers->as_array()[i].find("signerId");
    if (id != nullptr && id->is_bytes()) out.insert(document::hex_encode(id->as_bytes()));
  }
  return out;
}

}  // namespace velk::dashboard::testing::search
