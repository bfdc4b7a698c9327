// What the members of the trees pulled lately span of the log: kept so that
// a peer asking the same tree again and again reads the entries its answer
// holds, not every member's log. Valid while ds.db has had no write since it
// was read (SqlitePersistence::wrote).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velk/document/hash.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {

// One member of a tree with a log: the first and last of its receipt
// times, the types its entries carry.
struct TreeSpan {
  Hash member;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::set<std::optional<std::string>> types;
};

struct SqlitePersistence::TreeSpans {
  struct Tree {
    std::uint64_t writes = 0;  // `writes` when it was read
    std::vector<TreeSpan> by_first;
  };
  // Trees kept; past it they are all read again.
  static constexpr std::size_t kTreesKept = 16;

  std::atomic<std::uint64_t> writes{0};
  std::mutex mutex;
  std::map<Hash, Tree> trees;
};

}  // namespace velk::document::sqlite
