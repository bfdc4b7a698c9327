// The owner's own "roster" (contact_rosters.h) on a charged device: a
// document with a log rule whose entries a contact may relay, written as the
// owner (a removed device's, say), dated past its genesis.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "charged_device.h"
#include "contact_rosters.h"
#include "velk/document/store_ops/add.h"

namespace velk::document::testing {

struct OwnedRoster {
  ChargedDevice d{DocumentStore::ContactBound{}.bytes};
  std::shared_ptr<RevocableLog> rule = std::make_shared<RevocableLog>();
  Hash root;
  std::int64_t t0 = 0;  // the genesis's time

  OwnedRoster() {
    register_rosters(d.store(), rule);
    cbor::Array signers;
    for (const char* id : {"s0", "s1"}) {
      signers.push_back(cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text(id)},
                                          {cbor::Value::text("note"), cbor::Value::text("")}}));
    }
    Document doc;
    doc.set("uid", cbor::Value::bytes(kPulling));
    doc.set("title", cbor::Value::text("mine"));
    doc.set("signers", cbor::Value::array(std::move(signers)));
    doc.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")},
                                        {cbor::Value::text("$delete"), cbor::Value::text("uid")}}));
    auto added = add(d.store(), "roster", std::move(doc), kPulling);
    EXPECT_TRUE(added);
    root = added.value();
    t0 = d.files.db->get_log_entry(root).value()->time;
  }

  // The contact relays `notes` entries dated 1000 + 2i past the genesis,
  // each setting the note of signer i % 2 to 500 bytes; then a slice may
  // hold the turn an hour and replay 8 entries, and a render goes in pieces
  // of 16 operations: an entry dated before them runs, and renders their
  // history again in pieces. The kind of each entry taken.
  std::vector<PulledEntryOutcome::Kind> pull_notes(int notes) {
    std::vector<SyncItem> items;
    for (int i = 0; i < notes; ++i) {
      const std::string field = "signers." + std::to_string(i % 2) + ".note";
      items.push_back(relayed(1000 + 2 * static_cast<std::int64_t>(i),
                              set_field(field.c_str(), cbor::Value::text(std::string(500, 'a' + i % 26)))));
    }
    auto kinds = pull_from_contact(d.store(), items, 50);
    d.store().intake_slice = std::chrono::hours(1);
    d.store().merges.in_turn = 8;
    d.store().merges.render_piece = 16;
    return kinds;
  }

  // An entry written as the owner, dated `at` past the genesis, as a
  // contact relays it; it names the entries `revokes`.
  SyncItem relayed(std::int64_t at, const Update& update, const std::vector<Hash>& revokes = {}) const {
    Document envelope;
    envelope.set("root", bytes_of(root));
    envelope.set("prev", bytes_of(root));
    envelope.set("uid", cbor::Value::bytes(kPulling));
    envelope.set("time", cbor::Value::integer(t0 + at));
    envelope.set("_type", cbor::Value::text("roster"));
    envelope.set("update", update.to_cbor());
    if (!revokes.empty()) {
      cbor::Array named;
      for (const Hash& hash : revokes) named.push_back(bytes_of(hash));
      envelope.set("revokes", cbor::Value::array(std::move(named)));
    }
    SyncItem item = contact_entry(envelope, t0 + at);
    item.signatures->front().uid = kPulling;  // signed as the owner
    return item;
  }
};

// An edit landing amid the pieces of the next run this thread makes: once
// that run has replayed beside the turn, the edit starts on another thread
// as the run is about to make its `at`th render, and the run goes on only
// when the edit waits in line for the turn behind it. `each_render` then
// sees every render of the run past its replay, counted from 1. The test
// clears the store's hooks when the run is over.
template <class Outcome>
class EditAmidPieces {
 public:
  EditAmidPieces(DocumentStore& store, int at, std::function<Outcome()> edit,
                 std::function<void(int)> each_render = {}) {
    store.merges.beside_turn = [this](const Hash&) { replayed_ = true; };
    store.commit_order->before_render = [this, &store, at, edit = std::move(edit),
                                         each_render = std::move(each_render)] {
      if (std::this_thread::get_id() != runs_thread_ || !replayed_) return;
      if (++renders_ == at) {
        store.commit_order->on_wait = [this] { std::call_once(told_, [this] { in_line_.set_value(); }); };
        landed_ = std::async(std::launch::async, edit);
        ASSERT_EQ(in_line_.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
      }
      if (each_render) each_render(renders_);
    };
  }
  EditAmidPieces(const EditAmidPieces&) = delete;
  EditAmidPieces& operator=(const EditAmidPieces&) = delete;

  int renders() const { return renders_; }
  // The edit's outcome; none when it did not land amid the pieces.
  std::optional<std::future<Outcome>>& landed() { return landed_; }

 private:
  const std::thread::id runs_thread_ = std::this_thread::get_id();
  bool replayed_ = false;
  int renders_ = 0;
  std::optional<std::future<Outcome>> landed_;
  std::promise<void> in_line_;
  std::once_flag told_;
};

}  // namespace velk::document::testing
