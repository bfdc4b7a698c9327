// The signer rule through the real store, every small case: each set of up
// to two of a thief's and Ann's entries below (three with
// VELK_IDENTITY_SEARCH set, as for the wider search: minutes in a sanitizer
// build), taken in every order (one entry a reply, and all in one reply),
// with signatures checked as a device checks them and what it wants fetched
// again offered again. What holds:
//  - the document and the signers a device stores, remembered or not, are
//    those a plain replay of the log it holds gives;
//  - a refusal waiting on Ann's document is lifted exactly when what counts
//    in her log changed (a join of signatures may lift one besides);
//  - every order of the same entries ends the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_write_rules.h"
#include "keyed_signatures.h"
#include "velk/dashboard/remembered_signers.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/update.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

const Bytes kPeer(32, 0x7e);

cbor::Value naming(const std::vector<const document::SyncItem*>& kept) {
  cbor::Array hashes;
  for (const auto* item : kept) hashes.push_back(hash_of(*item));
  return cbor::Value::array(std::move(hashes));
}

// Ann's phone (01) adds the laptop (03) and the tablet (02); every device
// holds those. The laptop is stolen.
struct World {
  IdentityLog maker{500, {signer_element(1)}};
  std::vector<document::SyncItem> prelude;
  std::vector<std::pair<std::string, document::SyncItem>> menu;

  document::SyncItem by(std::uint8_t n, document::SyncItem item) const { return signed_by(std::move(item), maker.uid, n); }

  World() {
    prelude = {by(1, maker.edit(1000, 1, add_signer(3))), by(1, maker.edit(1100, 1, add_signer(2)))};
    const auto withheld = by(3, maker.edit(3000, 3, add_signer(9)));
    const auto shown = by(3, maker.edit(3500, 3, retitle("the laptop's"), {{"prev", hash_of(withheld)}}));
    const auto removal = by(1, maker.edit(4000, 1, remove_signer(3), {{"prev", hash_of(shown)}}));
    auto removal_by_09_too = removal;
    removal_by_09_too.signatures->push_back(signature_by(maker.uid, removal, signer_id(9), signer_key(9)));
    auto forged = maker.edit(5000, 2, add_signer(5));
    forged.signatures = std::vector<document::Signature>{signature_by(maker.uid, forged, signer_id(2), Bytes(32, 0xee))};
    menu = {
        {"03 locks the signer list (2500)", by(3, maker.edit(2500, 3, write_rules_locking({"signers"})))},
        {"03 adds 09 (3000)", withheld},
        {"03 retitles after it (3500)", shown},
        {"01 removes 03 naming nothing (4000)", removal},
        {"01's removal signed by 09 too", removal_by_09_too},
        {"02 removes 03 keeping its addition of 09 (4100)",
         by(2, maker.edit(4100, 2, remove_signer(3),
                          {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(signer_id(3))})},
                           {kKeptEntries, naming({&withheld})}}))},
        {"09 retitles (6000)", by(9, maker.edit(6000, 9, retitle("09's")))},
        {"03 re-keys 02 (3200)",
         by(3, maker.edit(3200, 3, signers_op("$set", cbor::Value::array({signer_element(1), signer_element(3),
                                                                          listing(signer_id(2), Bytes(32, 0xee))}))))},
        {"02, with another key, adds 05 (5000)", forged},
    };
  }
};

// What a device ends with.
struct End {
  Bytes state;
  std::map<Bytes, SignerFate> signers;
  bool operator==(const End& o) const {
    if (state != o.state || signers.size() != o.signers.size()) return false;
    return std::all_of(signers.begin(), signers.end(), [&](const auto& s) {
      const auto other = o.signers.find(s.first);
      return other != o.signers.end() && other->second.current == s.second.current &&
             other->second.removed_at == s.second.removed_at && other->second.pubkey == s.second.pubkey;
    });
  }
};

std::vector<document::LogEntry> stored_log(const IdentityLog& device) {
  return merge_ordered_log(*device.store->persistence, device.root).value();
}

// A plain replay of the log `device` holds: its signers, the entries that
// count, and the document.
struct Replayed {
  SignersFromLog history;
  std::set<document::Hash> counted;
  Bytes state;
};
Replayed replay(const IdentityLog& device) {
  const auto log = stored_log(device);
  Replayed out{signers_from_log(log, document::entry_allowed(*device.store)), {}, {}};
  auto state = document::Document::from_cbor(log.front().cbor).value();
  for (const auto& entry : log) {
    if (out.history.passed_over.contains(entry.hash)) continue;
    out.counted.insert(entry.hash);
    if (!entry.prev) continue;
    const auto envelope = document::Document::from_cbor(entry.cbor).value();
    const auto update = document::parse_update(*envelope.get("update")).value();
    auto applied = document::apply_update(state.value(), update).value();
    if (applied) state = document::Document::from_value(std::move(*applied)).value();
  }
  out.state = state.hashable_bytes().value();
  return out;
}

struct Device {
  IdentityLog log{500, {signer_element(1)}};
  int waits = 0;

  Device() { check_signatures(log); }

  void take(const std::vector<document::SyncItem>& reply) {
    (void)document::inject_pulled_entries(*log.store, log.uid, reply, false, nullptr, document::PulledFrom{kPeer, {}});
  }

  // Takes `reply` with a refusal waiting on Ann's document beside it, and
  // checks it is lifted exactly when what counts changed.
  void take_watching_lifts(const std::vector<document::SyncItem>& reply, bool joins) {
    const std::set<document::Hash> before = replay(log).counted;
    const Bytes mark{static_cast<std::uint8_t>(++waits)};
    const document::Hash waiting = document::sha256_digest(mark);
    ASSERT_TRUE(log.store->persistence
                    ->record_refused(document::Refusal{waiting, document::sha256_digest(mark), log.root, {}, true, false})
                    .ok());
    take(reply);
    const bool changed = replay(log).counted != before;
    const auto wanted = log.store->persistence->refetch_wanted().value();
    const bool lifted = std::any_of(wanted.entries.begin(), wanted.entries.end(),
                                    [&](const auto& entry) { return entry.hash == waiting; });
    if (changed) {
      EXPECT_TRUE(lifted) << "what counts changed and nothing waiting on it was lifted";
    } else if (!joins) {
      EXPECT_FALSE(lifted) << "nothing that counts changed and a wait was lifted";
    }
  }

  // What the device wants fetched again is offered again until it wants
  // nothing more.
  void fetch_again(const std::vector<const document::SyncItem*>& offered) {
    for (int round = 0; round < 6; ++round) {
      const auto wanted = log.store->persistence->refetch_wanted().value();
      ASSERT_TRUE(log.store->persistence->forget_refetch(wanted.through).ok());
      std::vector<document::SyncItem> again;
      for (const auto* item : offered) {
        if (std::any_of(wanted.entries.begin(), wanted.entries.end(), [&](const auto& e) { return e.hash == item->hash; })) {
          again.push_back(*item);
        }
      }
      if (again.empty()) return;
      take(again);
    }
    ADD_FAILURE() << "still fetching again";
  }

  End end() const {
    const auto row = log.store->persistence->get_document(log.root).value();
    return End{row ? row->doc.hashable_bytes().value() : Bytes{}, *stored_signers(*log.store, log.root)};
  }

  void expect_plain_replay() const {
    const Replayed plain = replay(log);
    const End stored = end();
    EXPECT_EQ(stored.state, plain.state) << "the stored document is not the one its log replays to";
    EXPECT_TRUE((End{plain.state, plain.history.signers} == stored)) << "the remembered signers are not the log's";
  }
};

TEST(SignerRuleEveryOrder, TheStoreEndsAsAPlainReplayOfItsLog) {
  const World world;
  const auto& menu = world.menu;
  const std::size_t most = std::getenv("VELK_IDENTITY_SEARCH") != nullptr ? 3 : 2;
  std::size_t cases = 0;
  for (std::size_t mask = 1; mask < (1u << menu.size()); ++mask) {
    std::vector<std::size_t> chosen;
    for (std::size_t k = 0; k < menu.size(); ++k) {
      if (mask & (1u << k)) chosen.push_back(k);
    }
    if (chosen.size() > most) continue;
    std::vector<const document::SyncItem*> offered;
    for (const auto& item : world.prelude) offered.push_back(&item);
    for (const std::size_t k : chosen) offered.push_back(&menu[k].second);
    std::optional<End> first_end;
    std::vector<std::size_t> order = chosen;
    const auto run = [&](const std::string& how, const std::function<void(Device&)>& taking) {
      ++cases;
      SCOPED_TRACE(how);
      Device device;
      device.take(world.prelude);
      taking(device);
      device.fetch_again(offered);
      device.expect_plain_replay();
      const End end = device.end();
      if (!first_end) first_end = end;
      EXPECT_TRUE(end == *first_end) << "two orders of the same entries end apart";
    };
    do {
      std::string how = "one by one:";
      for (const std::size_t k : order) how += " [" + menu[k].first + "]";
      run(how, [&](Device& device) {
        for (const std::size_t k : order) {
          const bool joins = std::any_of(order.begin(), order.end(), [&](std::size_t j) {
            return j != k && menu[j].second.hash == menu[k].second.hash;
          });
          device.take_watching_lifts({menu[k].second}, joins);
        }
      });
    } while (std::next_permutation(order.begin(), order.end()));
    run("in one reply", [&](Device& device) {
      std::vector<document::SyncItem> reply;
      for (const std::size_t k : chosen) reply.push_back(menu[k].second);
      device.take(reply);
    });
  }
  std::printf("[every order] %zu cases\n", cases);
}

}  // namespace
}  // namespace velk::dashboard::testing
