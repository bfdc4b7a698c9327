// The identity rule searched over rings of removals (signer x(k) removes
// x(k-1), x(1) the ring's last; every member listed by the phone 01, in
// turn) beside removals that remove nobody: each names an id no entry
// lists, signed by the phone or by a ring member, dated before the rings'
// removals or after them all. What must hold, whichever of them a device
// holds:
//  - A removal that removes nobody changes nothing: the signers, which of
//    them are removed and when, are those of the rings alone (a member's,
//    dated before its own removal, counts exactly when that removal does
//    not stand; either way it names nobody listed).
//  - The identity always has a signer.
//  - Through a store, taken by time and in reverse, the device ends as the
//    rule says, alike in both orders.
// Bounds (VELK_IDENTITY_SEARCH): "ci" two rings shapes and up to two such
// removals dated before the rings; "small" more shapes, and after the rings
// too; "large" up to three (VELK_IDENTITY_SEARCH_PART=k/n shares the shapes
// among processes).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "answered_log.h"
#include "identity_log_fixture.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::testing::search::rings {
namespace {

struct Ring {
  std::uint8_t first;  // its members are first, first + 1, ...
  int length;
  std::int64_t from;  // x(k) removes x(k-1) at from + 10 k
};

struct Shape {
  const char* name;
  std::vector<Ring> rings;
};

// A removal of nobody: who signs it and when.
struct Idle {
  std::uint8_t signer;
  std::int64_t time;
};

struct RingsBound {
  const char* name;
  std::vector<Shape> shapes;
  std::vector<std::int64_t> times;
  std::size_t max_idles;
  std::size_t store_every;
  std::size_t part = 0, parts = 1;  // this process takes the shapes s with s % parts == part
};

RingsBound rings_bound() {
  const char* asked = std::getenv("VELK_IDENTITY_SEARCH");
  const std::string name = asked != nullptr ? asked : "ci";
  const std::vector<Shape> few{{"a ring of three", {{10, 3, 3000}}},
                               {"rings of three and five", {{10, 3, 3000}, {30, 5, 4000}}}};
  std::vector<Shape> more = few;
  more.push_back({"a mutual removal beside a ring of three", {{10, 2, 3000}, {30, 3, 4000}}});
  more.push_back({"a ring of four", {{10, 4, 3000}}});
  more.push_back({"two rings of three", {{10, 3, 3000}, {30, 3, 4000}}});
  RingsBound bound = name == "large"   ? RingsBound{"large", more, {2000, 9000}, 3, 40}
                     : name == "small" ? RingsBound{"small", more, {2000, 9000}, 2, 20}
                                       : RingsBound{"ci", few, {2000}, 2, 20};
  if (const char* part = std::getenv("VELK_IDENTITY_SEARCH_PART")) {
    unsigned k = 0, n = 1;
    if (std::sscanf(part, "%u/%u", &k, &n) == 2 && n > 0 && k < n) bound.part = k, bound.parts = n;
  }
  return bound;
}

std::vector<std::uint8_t> members_of(const Shape& shape) {
  std::vector<std::uint8_t> out;
  for (const Ring& ring : shape.rings) {
    for (int k = 0; k < ring.length; ++k) out.push_back(static_cast<std::uint8_t>(ring.first + k));
  }
  return out;
}

std::vector<document::SyncItem> rings_of(const IdentityLog& maker, const Shape& shape) {
  std::vector<document::SyncItem> items;
  std::int64_t listed_at = 200;
  for (const std::uint8_t m : members_of(shape)) items.push_back(maker.edit(listed_at++, 1, add_signer(m)));
  for (const Ring& ring : shape.rings) {
    for (int k = 0; k < ring.length; ++k) {
      const auto by = static_cast<std::uint8_t>(ring.first + k);
      const auto removed = static_cast<std::uint8_t>(ring.first + (k + ring.length - 1) % ring.length);
      items.push_back(maker.edit(ring.from + 10 * k, by, remove_signer(removed), removal_of(removed)));
    }
  }
  return items;
}

// The `n`-th removal of nobody: it names id 150 + n, listed by no entry.
document::SyncItem idle_removal(const IdentityLog& maker, const Idle& idle, int n) {
  return maker.edit(idle.time + n, idle.signer, retitle("idle " + std::to_string(n)),
                    removal_of(static_cast<std::uint8_t>(150 + n)));
}

// Of the signers a log may list, whether each is current and when it was
// taken off.
using Fates = std::map<Bytes, std::pair<bool, std::int64_t>>;

Fates fates_of(const SignersFromLog& history, const std::vector<std::uint8_t>& who) {
  Fates out;
  for (const std::uint8_t n : who) {
    const auto it = history.signers.find(signer_id(n));
    if (it != history.signers.end()) out[signer_id(n)] = {it->second.current, it->second.removed_at};
  }
  return out;
}

std::string describe_fates(const Fates& fates) {
  std::string out;
  for (std::uint8_t n = 1; n < 60; ++n) {
    const auto it = fates.find(signer_id(n));
    if (it == fates.end()) continue;
    out += " " + std::to_string(n) + (it->second.first ? "" : "(removed@" + std::to_string(it->second.second) + ")");
  }
  return out;
}

std::uint64_t mix_rings(std::uint64_t n) {
  n += 0x9e3779b97f4a7c15u;
  n = (n ^ (n >> 30)) * 0xbf58476d1ce4e5b9u;
  n = (n ^ (n >> 27)) * 0x94d049bb133111ebu;
  return n ^ (n >> 31);
}

TEST(IdentityRuleSearch, RemovalsOfNobodyBesideRingsChangeNothing) {
  const RingsBound bound = rings_bound();
  const IdentityLog maker(100, {signer_element(1)});
  const document::EntryAllowed allowed = document::entry_allowed(*maker.store);
  std::size_t combinations = 0, through_store = 0, failures = 0, shown = 0;
  std::uint64_t sequence = 0;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t s = 0; s < bound.shapes.size(); ++s) {
    if (s % bound.parts != bound.part) continue;
    const Shape& shape = bound.shapes[s];
    std::vector<std::uint8_t> who = members_of(shape);
    who.insert(who.begin(), 1);
    const std::vector<document::SyncItem> base = rings_of(maker, shape);
    const Fates alone = fates_of(signers_from_log(log_of(maker, base), allowed), who);
    std::vector<Idle> choices;
    for (const std::uint8_t signer : who) {
      for (const std::int64_t time : bound.times) choices.push_back({signer, time});
    }
    std::vector<std::size_t> picked;
    std::function<void(std::size_t)> grow = [&](std::size_t from) {
      if (!picked.empty()) {
        ++combinations;
        std::vector<document::SyncItem> items = base;
        std::string story;
        for (const std::size_t c : picked) {
          items.push_back(idle_removal(maker, choices[c], static_cast<int>(c)));
          story += " [" + std::to_string(choices[c].signer) + " @" + std::to_string(choices[c].time) + "]";
        }
        std::vector<std::string> wrong;
        const Fates got = fates_of(signers_from_log(log_of(maker, items), allowed), who);
        if (got != alone) wrong.push_back("signers" + describe_fates(got) + "\n    the rings alone" + describe_fates(alone));
        if (std::none_of(got.begin(), got.end(), [](const auto& f) { return f.second.first; })) {
          wrong.push_back("no signer left");
        }
        if (mix_rings(sequence++) % bound.store_every == 0) {
          ++through_store;
          std::optional<std::set<Bytes>> first;
          for (const bool reversed : {false, true}) {
            const IdentityLog device(100, {signer_element(1)});
            std::vector<document::SyncItem> order = items;
            if (reversed) std::reverse(order.begin(), order.end());
            for (const auto& item : order) device.offer(item);
            const std::set<Bytes> listed = device.listed();
            std::set<Bytes> current;
            for (const auto& [id, fate] : got) {
              if (fate.first) current.insert(id);
            }
            if (listed != current || current_signers(device) != current) {
              wrong.push_back(std::string(reversed ? "in reverse" : "by time") + ": the store lists other signers");
            }
            if (first && *first != listed) wrong.push_back("the store ends unlike in the other order");
            first = listed;
          }
        }
        if (!wrong.empty()) {
          ++failures;
          if (++shown <= 10) {
            std::string what;
            for (const auto& w : wrong) what += "\n  " + w;
            ADD_FAILURE() << "[" << shape.name << "] removals of nobody by (signer @time):" << story << what;
          }
        }
      }
      if (picked.size() == bound.max_idles) return;
      for (std::size_t c = from; c < choices.size(); ++c) {
        picked.push_back(c);
        grow(c + 1);
        picked.pop_back();
      }
    };
    grow(0);
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[search] %s bound, rings: %zu combinations, %zu through the store, %.1f s, %zu failures\n", bound.name,
              combinations, through_store, seconds, failures);
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace velk::dashboard::testing::search::rings
