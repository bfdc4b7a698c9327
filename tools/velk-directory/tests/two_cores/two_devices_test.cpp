// One identity on two devices (a second backend joined it through a join
// window): the mirror brings the two cores to one join window and one host
// list, and a change costs one pass and one core update on each device.
#include <stdlib.h>

#include <iostream>

#include "directory_two_cores_fixture.h"

namespace velk::dashboard::testing {
namespace {

// The name the core of `device` keeps for the host `host_id` of `uid`.
std::optional<std::string> core_host_name(Device& device, const cbor::ByteString& uid,
                                          const cbor::ByteString& host_id) {
  Answer got = device.backend.core("identity.get", Value::array({Value::bytes(uid)}));
  const Value* hosts = got.ok ? at(got.data, "hosts") : nullptr;
  if (hosts == nullptr || !hosts->is_array()) return std::nullopt;
  for (const Value& h : hosts->as_array()) {
    for (const char* key : {"hostId", "host_id"}) {
      const Value* id = h.find(key);
      if (id != nullptr && id->is_bytes() && id->as_bytes() == host_id) return text_at(h, "name");
    }
  }
  return std::nullopt;
}

class TwoDevices : public TwoBackends {
 protected:
  void SetUp() override {
    // Each backend reports its mirror passes and core updates.
    ::setenv("VELK_MIRROR_LOG", "1", 1);
    TwoBackends::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(join());
  }

  // B joins A's identity through a join window opened on A.
  void join() {
    ann_ = a_->create_identity("Ann Two Devices");
    ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann_));
    ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann_, "Ann Two Devices", *b_));
  }

  // The join window the core of `device` has open for Ann: its code, or "".
  std::string open_code(Device& device) {
    const Value entry = core_identity(device, ann_);
    const Value* on = at(entry, "joinMode");
    return on != nullptr && *on == Value::boolean(true) ? text_at(entry, "joinCode") : std::string();
  }

  // Ann's join-window documents on `device`: (code, closed).
  std::vector<std::pair<std::string, bool>> windows(Device& device) {
    std::vector<std::pair<std::string, bool>> out;
    Answer rows = device.backend.call(
        "debug.ds.list",
        Value::array({Value::text("request"), Value::map({{Value::text("limit"), Value::integer(200)}})}));
    const Value* items = rows.ok ? at(rows.data, "items") : nullptr;
    if (items == nullptr || !items->is_array()) return out;
    for (const Value& item : items->as_array()) {
      const Value* found = item.find("doc");
      if (found == nullptr || text_at(*found, "kind") != "joinWindow") continue;
      const Value& doc = *found;
      const Value* closed = doc.find("closed");
      out.emplace_back(text_at(doc, "code"), closed != nullptr && *closed == Value::boolean(true));
    }
    return out;
  }

  // Names the host `host_id` `name` in Ann's document on `device`, as the
  // identity editor does: the entry is replaced, its other fields kept.
  void rename_host(Device& device, const cbor::ByteString& host_id, const std::string& name) {
    Answer got = device.backend.call("document.get", Value::array({Value::bytes(ann_)}));
    const Value* hosts = got.ok ? at(got.data, "hosts") : nullptr;
    ASSERT_TRUE(hosts != nullptr && hosts->is_array()) << got.msg << cbor::diagnostic(got.data);
    std::optional<Value> entry;
    for (const Value& h : hosts->as_array()) {
      const Value* id = h.find("hostId");
      if (id != nullptr && id->is_bytes() && id->as_bytes() == host_id) entry = h;
    }
    ASSERT_TRUE(entry.has_value()) << cbor::diagnostic(*hosts);
    cbor::Map renamed;
    for (const auto& [key, value] : entry->as_map()) {
      if (!(key.is_text() && key.as_text() == "name")) renamed.emplace_back(key, value);
    }
    renamed.emplace_back(Value::text("name"), Value::text(name));
    const Value update = Value::map(
        {{Value::text("$pull"),
          Value::map({{Value::text("hosts"), Value::map({{Value::text("hostId"), Value::bytes(host_id)}})}})},
         {Value::text("$push"), Value::map({{Value::text("hosts"), Value::map(std::move(renamed))}})}});
    Answer edited = device.backend.call("document.edit", Value::array({Value::bytes(ann_), Value::bytes(ann_), update}));
    ASSERT_TRUE(edited.ok) << edited.code << " " << edited.msg;
  }

  struct Counts {
    std::size_t passes = 0, pushes = 0, updates = 0;  // pushes: push runs of their own, not in a pass
    Counts operator-(const Counts& o) const {
      return {passes - o.passes, pushes - o.pushes, updates - o.updates};
    }
    bool operator==(const Counts&) const = default;
  };
  static Counts counts(Device& device) {
    const std::string log = device.backend.log();
    const std::size_t passes = count_of(log, "[mirror] pass\n");
    return {passes, count_of(log, "[mirror] push\n") - passes, count_of(log, "[mirror] identity.update\n")};
  }
  static std::string figures(const Counts& a, const Counts& b) {
    const auto one = [](const Counts& c) {
      return std::to_string(c.passes) + " passes, " + std::to_string(c.pushes) + " push runs, " +
             std::to_string(c.updates) + " core updates";
    };
    return "device A " + one(a) + "; device B " + one(b);
  }
  // Waits until neither backend has run a pass for a while (a loop would
  // never get quiet), then gives the counts.
  std::pair<Counts, Counts> quiet_counts() {
    std::pair<Counts, Counts> last{counts(*a_), counts(*b_)};
    auto since = std::chrono::steady_clock::now();
    const auto until = since + kSettle;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      std::pair<Counts, Counts> now{counts(*a_), counts(*b_)};
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(4)) {
        return last;
      }
    }
    ADD_FAILURE() << "the mirror never got quiet";
    return last;
  }

  cbor::ByteString ann_;
};

TEST_F(TwoDevices, TwoJoinWindowsOpenedOnTwoDevicesSettleOnTheNewest) {
  Answer first = a_->backend.call("joinWindow.open", Value::array({Value::bytes(ann_)}));
  ASSERT_TRUE(first.ok) << first.code << " " << first.msg;
  Answer second = b_->backend.call("joinWindow.open", Value::array({Value::bytes(ann_)}));
  ASSERT_TRUE(second.ok) << second.code << " " << second.msg;
  const std::string older = text_at(first.data, "code"), newer = text_at(second.data, "code");
  ASSERT_FALSE(newer.empty());
  ASSERT_NE(older, newer);

  // Both cores end on the newer window, and each device has closed the older.
  const auto settled = [&](Device& device) {
    if (open_code(device) != newer) return false;
    bool older_closed = false, newer_open = false;
    for (const auto& [code, closed] : windows(device)) {
      older_closed |= code == older && closed;
      newer_open |= code == newer && !closed;
    }
    return older_closed && newer_open;
  };
  EXPECT_TRUE(eventually([&] { return settled(*a_) && settled(*b_); }, kSettle))
      << "A: " << open_code(*a_) << " B: " << open_code(*b_) << " newer " << newer << "\n"
      << a_->backend.log() << b_->backend.log();
}

}  // namespace
}  // namespace velk::dashboard::testing

namespace velk::dashboard::testing {
namespace {

// One change of a host name costs each device one pass that updates its core
// and one core update; a name longer than the core keeps (50 characters)
// settles after at most one update on each device instead of looping.
TEST_F(TwoDevices, AHostNameChangeCostsOneCoreUpdatePerDeviceAndALongNameSettles) {
  const auto before = quiet_counts();
  ASSERT_NO_FATAL_FAILURE(rename_host(*a_, a_->host_id, "Ann's laptop"));
  EXPECT_TRUE(eventually(
      [&] {
        return core_host_name(*a_, ann_, a_->host_id) == "Ann's laptop" &&
               core_host_name(*b_, ann_, a_->host_id) == "Ann's laptop";
      },
      kSettle))
      << a_->backend.log() << b_->backend.log();
  const auto renamed = quiet_counts();
  const Counts on_a = renamed.first - before.first, on_b = renamed.second - before.second;
  std::cout << "one host-name change: " << figures(on_a, on_b) << "\n";
  EXPECT_EQ(on_a.updates, 1u);
  EXPECT_EQ(on_b.updates, 1u);

  const std::string long_name(50, 'L');
  ASSERT_NO_FATAL_FAILURE(rename_host(*a_, a_->host_id, long_name));
  EXPECT_TRUE(eventually(
      [&] { return mentions(identity_document(*b_, ann_), cbor::ByteString(long_name.begin(), long_name.end())); },
      kSettle))
      << b_->backend.log();
  const auto settled = quiet_counts();
  const Counts long_a = settled.first - renamed.first, long_b = settled.second - renamed.second;
  std::cout << "a 50-character host name: " << figures(long_a, long_b) << "\n";
  EXPECT_LE(long_a.updates, 1u);
  EXPECT_LE(long_b.updates, 1u);
  // The core keeps no name that long: both keep the one they had.
  EXPECT_EQ(core_host_name(*a_, ann_, a_->host_id), "Ann's laptop");
  EXPECT_EQ(core_host_name(*b_, ann_, a_->host_id), "Ann's laptop");
}

}  // namespace
}  // namespace velk::dashboard::testing
