/*
 * Checks the diff between a stored and a submitted document in two ways: fixed pairs with the
 * exact update expected, and generated pairs where the outcome counts. The central rule is that
 * applying the update to the stored document yields the submitted one. Few changes come out as
 * precise dotted paths, while too many changes or too deep a path make the diff set an enclosing
 * value whole. Several tests send the update through to_cbor and parse_update before applying it,
 * because its paths must survive being logged and read back.
 */
#include "velk/document/editing/diff.h"

#include <gtest/gtest.h>

#include <random>

#include "cbor_builders.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/filter.h"

namespace velk::document {
namespace {

using namespace testing;

// Nested value `levels` maps deep ending in {"v": leaf}.
Value deep(int levels, Value leaf) {
  // The innermost map adds one segment of its own, so deep(12, x) has its leaf at a path of 13
  // segments: twelve "k" and a final "v".
  Value v = M({{"v", std::move(leaf)}});
  for (int i = 0; i < levels; ++i) v = M({{"k", std::move(v)}});
  return v;
}

TEST(DiffUpdate, Table) {
  struct Case {
    const char* name;
    Value stored, submitted;
    std::optional<Value> want;  // to_cbor of the update; none: no update
  };
  // Setting "tags.1" on a one-element array does nothing when applied, so an array that grows is
  // sent whole. Four changes inside "a" become a single $set of "a". Four changes at the top have
  // no enclosing path to set, so the submitted keys are listed one by one and "gone" needs its own
  // $unset; otherwise it would survive.
  const Case cases[] = {
      {"identical", M({{"a", I(1)}}), M({{"a", I(1)}}), std::nullopt},
      {"map order only", M({{"a", I(1)}, {"b", I(2)}}), M({{"b", I(2)}, {"a", I(1)}}), std::nullopt},
      {"one field", M({{"title", T("a")}, {"n", I(1)}}), M({{"title", T("b")}, {"n", I(1)}}),
       M({{"$set", M({{"title", T("b")}})}})},
      {"removed field", M({{"title", T("a")}, {"note", T("n")}}), M({{"title", T("a")}}),
       M({{"$unset", M({{"note", T("")}})}})},
      {"nested", M({{"a", M({{"b", I(1)}, {"c", I(1)}})}}), M({{"a", M({{"b", I(2)}, {"c", I(1)}})}}),
       M({{"$set", M({{"a.b", I(2)}})}})},
      {"array element", M({{"tags", A({T("w"), T("x")})}}), M({{"tags", A({T("w"), T("y")})}}),
       M({{"$set", M({{"tags.1", T("y")}})}})},
      {"array element field", M({{"items", A({M({{"qty", I(1)}})})}}), M({{"items", A({M({{"qty", I(2)}})})}}),
       M({{"$set", M({{"items.0.qty", I(2)}})}})},
      {"array grows: whole", M({{"tags", A({T("a")})}}), M({{"tags", A({T("a"), T("b")})}}),
       M({{"$set", M({{"tags", A({T("a"), T("b")})}})}})},
      {"bytes whole at own path", M({{"m", M({{"b", B({1})}})}}), M({{"m", M({{"b", B({2})}})}}),
       M({{"$set", M({{"m.b", B({2})}})}})},
      {"four changes inside a: a whole", M({{"a", M({{"p", I(1)}, {"q", I(1)}, {"r", I(1)}, {"s", I(1)}})}, {"z", I(0)}}),
       M({{"a", M({{"p", I(2)}, {"q", I(2)}, {"r", I(2)}, {"s", I(2)}})}, {"z", I(0)}}),
       M({{"$set", M({{"a", M({{"p", I(2)}, {"q", I(2)}, {"r", I(2)}, {"s", I(2)}})}})}})},
      {"four top-level changes: whole document, dropped field unset",
       M({{"a", I(1)}, {"b", I(1)}, {"c", I(1)}, {"d", I(1)}, {"gone", I(1)}}),
       M({{"a", I(2)}, {"b", I(2)}, {"c", I(2)}, {"d", I(2)}}),
       M({{"$set", M({{"a", I(2)}, {"b", I(2)}, {"c", I(2)}, {"d", I(2)}})}, {"$unset", M({{"gone", T("")}})}})},
  };
  for (const auto& c : cases) {
    auto u = diff_update(c.stored, c.submitted);
    // Equal documents must give no update at all, not an update with empty operators. Key order
    // alone doesn't count as a change.
    if (!c.want) {
      EXPECT_FALSE(u.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(u.has_value()) << c.name;
    EXPECT_EQ(u->to_cbor(), *c.want) << c.name << ": " << diagnostic(u->to_cbor());
  }
}

// The leaf lies 13 segments down and the limit is 10, so the one set names the map at the tenth
// segment and carries the rest of the chain as its value.
TEST(DiffValues, DepthLimitCapsPathLength) {
  auto d = diff_values(deep(12, I(1)), deep(12, I(2)), 3, 10, 0);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->sets.size(), 1u);
  EXPECT_EQ(split_path(d->sets[0].first).size(), 10u);
  // Two differing scalars at the root have no path that a set could name, so there is no result.
  EXPECT_FALSE(diff_values(I(1), I(2), 3, 10, 0).has_value());
  // Even equal values give no result once the last argument has reached the limit of 10, so an
  // absent result doesn't prove a difference.
  EXPECT_FALSE(diff_values(I(1), I(1), 3, 10, 10).has_value());
}

// split_path keeps empty segments, so "a." reads as "a" followed by the empty key and reaches the
// right entry on apply.
TEST(DiffValues, NestedEmptyKeyIsAddressedWithTrailingDot) {
  const Value stored = M({{"a", M({{"", I(1)}, {"b", I(0)}})}});
  const Value submitted = M({{"a", M({{"", I(2)}, {"b", I(0)}})}});
  auto u = diff_update(stored, submitted);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->set.count("a."), 1u);
  auto applied = apply_update(stored, *u);
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(**applied, submitted);
}

TEST(DiffUpdate, NestedKeysThatPathsCannotNameAreSetThroughTheirMap) {
  // Replaying the edit log normalises path keys, so "m.a:b" would come back
  // as m.a.b; the map holding such a key is set whole instead.
  for (const char* key : {"a:b", "x@example.org", "a.b", "$"}) {
    // "k" stays the same but is still sent, since the whole of "m" is set; the unchanged "n" shows
    // that the set goes no higher than "m".
    const Value stored = M({{"m", M({{key, I(1)}, {"k", I(0)}})}, {"n", I(0)}});
    const Value submitted = M({{"m", M({{key, I(2)}, {"k", I(0)}})}, {"n", I(0)}});
    auto u = diff_update(stored, submitted);
    ASSERT_TRUE(u.has_value()) << key;
    EXPECT_EQ(u->to_cbor(), M({{"$set", M({{"m", submitted.find("m") ? *submitted.find("m") : Null()}})}})) << key;
    // Applying the reparsed form, not `u` itself, is what would reveal a path altered by the round
    // trip.
    auto replayed = parse_update(u->to_cbor());
    ASSERT_TRUE(replayed.ok()) << key;
    auto applied = apply_update(stored, *replayed);
    ASSERT_TRUE(applied.ok()) << key;
    EXPECT_EQ(**applied, submitted) << key;
  }
}

// Random documents: nested maps and arrays of scalars; a second document is
// derived by a few random edits, so diffs span both precise and whole cases.
class DocGen {
 public:
  explicit DocGen(unsigned seed) : rng_(seed) {}

  Value scalar() {
    switch (pick(6)) {
      // The cast comes before the subtraction because pick returns an unsigned size_t, where 0 - 2
      // would wrap; the values run from -2 to 2. Such small ranges make equal values common, so
      // diffs also meet unchanged parts.
      case 0: return I(static_cast<std::int64_t>(pick(5)) - 2);
      case 1: return T(std::string(1, static_cast<char>('a' + pick(4))));
      case 2: return Bool(pick(2) == 0);
      case 3: return B({static_cast<std::uint8_t>(pick(3))});
      case 4: return F(0.5 * pick(3));
      default: return Null();
    }
  }

  Value value(int depth) {
    // From depth 4 on, only scalars are made, which ends the recursion. Above that, kinds 0 and 3
    // both fall through to a scalar, so about half the values are scalars.
    int kind = depth >= 4 ? 0 : static_cast<int>(pick(4));
    if (kind == 1) {
      cbor::Array a;
      for (size_t i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
      return Value::array(std::move(a));
    }
    // map takes the depth its entries will have and passes it on unchanged, so the step down is
    // counted here.
    if (kind == 2) return map(depth + 1);
    return scalar();
  }

  Value map(int depth) {
    cbor::Map m;
    for (size_t i = pick(6); i > 0; --i) {
      std::string key = key_name();
      // Drawing a key twice skips the second entry, so a map may hold fewer entries than the count
      // drawn. Unique keys matter because a path can't tell two equal keys apart.
      if (!Value::map(m).find(key)) m.emplace_back(T(key), value(depth));
    }
    return Value::map(std::move(m));
  }

  // A few edits anywhere in `v`: replace, drop, add, or grow an array.
  Value mutate(Value v, int depth = 0) {
    if (v.is_map()) {
      auto& m = v.as_map();
      // The loop header has no increment: erase already returns the next entry, and `continue`
      // then skips the `++it` at the bottom.
      for (auto it = m.begin(); it != m.end();) {
        // Out of eight outcomes one drops the entry, one replaces it, two edit inside it and four
        // leave it alone, so most of a map tends to survive.
        switch (pick(8)) {
          case 0: it = m.erase(it); continue;
          case 1: it->second = value(depth + 1); break;
          case 2: case 3: it->second = mutate(std::move(it->second), depth + 1); break;
          default: break;
        }
        ++it;
      }
      // Adding waits until the loop is over, because emplace_back may invalidate the iterator.
      if (pick(3) == 0) {
        std::string key = key_name();
        if (!v.find(key)) m.emplace_back(T(key), value(depth + 1));
      }
    } else if (v.is_array()) {
      auto& a = v.as_array();
      for (auto& e : a) {
        if (pick(3) == 0) e = mutate(std::move(e), depth + 1);
      }
      if (pick(5) == 0) a.push_back(scalar());
    } else if (pick(2) == 0) {
      // The new scalar may equal the old one, so a mutated document can come out identical to its
      // source.
      return scalar();
    }
    return v;
  }

 private:
  // The distribution's bounds are inclusive, hence n - 1; `n` must be at least 1, or the
  // subtraction wraps.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string key_name() { return std::string(1, static_cast<char>('a' + pick(8))); }
  std::mt19937 rng_;
};

TEST(DiffUpdate, ApplyingTheDiffYieldsTheSubmittedDocument) {
  size_t updates = 0;
  for (unsigned seed = 1; seed <= 400; ++seed) {
    DocGen gen(seed);
    // Both documents draw on the same generator, so the edits depend on the draws made here.
    // Swapping or adding draws changes what a seed stands for.
    const Value stored = gen.map(0);
    const Value submitted = gen.mutate(stored);
    // The same pair runs under three limits: {1, 2} pushes the diff towards whole values, {100,
    // 100} leaves room for precise paths, and {3, 10} lies between.
    for (DiffLimits limits : {DiffLimits{3, 10}, DiffLimits{1, 2}, DiffLimits{100, 100}}) {
      auto u = diff_update(stored, submitted, limits);
      if (!u) {
        // A missing update is right only if the documents are equal apart from map key order.
        EXPECT_TRUE(filter_value_eq(stored, submitted)) << "seed " << seed;
        continue;
      }
      ++updates;
      // The update survives the edit log's round trip.
      auto logged = parse_update(u->to_cbor());
      ASSERT_TRUE(logged.ok()) << "seed " << seed;
      auto applied = apply_update(stored, *logged);
      ASSERT_TRUE(applied.ok()) << "seed " << seed;
      ASSERT_TRUE(applied->has_value());
      EXPECT_TRUE(filter_value_eq(**applied, submitted))
          << "seed " << seed << "\nstored    " << diagnostic(stored) << "\nsubmitted " << diagnostic(submitted)
          << "\nupdate    " << diagnostic(u->to_cbor()) << "\napplied   " << diagnostic(**applied);
    }
  }
  // 400 seeds with three limits make 1200 diffs, so more than half must have produced an update;
  // otherwise the loop would prove little.
  EXPECT_GT(updates, 600u);  // the generator mostly produces real differences
}

}  // namespace
}  // namespace velk::document
