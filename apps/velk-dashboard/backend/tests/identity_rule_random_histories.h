// Random histories of Ann's identity: honest entries, and a thief's withheld
// ones that must change nothing. What the random searches share: the case,
// the builder's draws, and the run that compares each case's outcome with
// the honest entries' own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "identity_rule_search.h"

namespace velk::dashboard::testing::search {

struct RandomCase {
  std::vector<Item> honest;
  std::vector<Item> thiefs;
};

inline std::string labels(const std::vector<Item>& items) {
  std::string out;
  for (const Item& item : items) {
    out += "\n    " + item.label + " @" + std::to_string(item.entry.time) + ", signed by";
    for (const auto& s : *item.entry.signatures) out += " " + id_label(*s.signer_id);
  }
  return out;
}

inline std::string name(std::uint8_t key) { return id_label(signer_id(key)); }

inline bool signs(const Item& item, std::uint8_t key) {
  for (const auto& s : *item.entry.signatures) {
    if (s.signer_id == signer_id(key)) return true;
  }
  return false;
}

// A case's draws from one seed.
class RandomDraws {
 public:
  RandomDraws(const Ann& ann, std::uint32_t seed) : ann_(ann), rng_(seed) {}

 protected:
  std::size_t pick(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }
  std::uint8_t any_of(const std::vector<std::uint8_t>& from) { return from[pick(0, from.size() - 1)]; }
  void add(std::vector<Item>& to, std::int64_t time, std::vector<Sig> sigs, cbor::Value update,
           std::vector<std::pair<std::string, cbor::Value>> notes, std::string label) {
    to.push_back({ann_.entry(time, std::move(sigs), std::move(update), std::move(notes)), std::move(label)});
  }

  const Ann& ann_;
  std::mt19937 rng_;
};

struct RandomRun {
  std::size_t failures = 0, skipped = 0, signerless = 0;
};

// Builds the case of each seed of [from, from + cases) and checks that the
// thief's entries change nothing: a device holding them all ends as the
// honest entries alone leave it (and, with `need_a_signer`, keeps a signer).
// A case whose honest steps would not all count where they were written is
// skipped. Shows the first `shown` failures.
template <typename Build>
RandomRun run_random_histories(const Ann& ann, std::uint32_t from, std::uint32_t cases, bool need_a_signer,
                               std::size_t shown, Build build) {
  const Evaluator evaluator(ann);
  RandomRun run;
  for (std::uint32_t seed = from; seed < from + cases; ++seed) {
    const RandomCase c = build(seed);
    std::vector<const Item*> honest;
    for (const Item& item : c.honest) honest.push_back(&item);
    const auto honest_log = evaluator.log_of(honest);
    if (!evaluator.passed_over(honest_log).empty()) {
      ++run.skipped;
      continue;
    }
    const Outcome expected = evaluator.replay(honest_log);
    std::vector<const Item*> all = honest;
    for (const Item& item : c.thiefs) all.push_back(&item);
    const Outcome got = evaluator.outcome(all);
    bool any_current = false;
    for (const auto& [id, fate] : got.signers) any_current = any_current || fate.current;
    if (!any_current) ++run.signerless;
    if ((!(got == expected) || (need_a_signer && !any_current)) && ++run.failures <= shown) {
      ADD_FAILURE() << "seed " << seed << "\n  honest:" << labels(c.honest) << "\n  thieves:" << labels(c.thiefs)
                    << "\n  expected " << describe(expected) << "\n  got      " << describe(got);
    }
  }
  return run;
}

}  // namespace velk::dashboard::testing::search
