// A pull's page of a tree's log, read from what each member of the tree
// spans of the log (its first and last receipt times): a member whose last
// entry is not after the cursor holds nothing for the page, and one whose
// first entry comes after the page's last cannot either. So a peer that asks
// for one entry of a large tree, or an up-to-date peer asking for what is
// new, costs the members its answer holds. The spans of a tree are read
// with one walk of it and kept until ds.db's next write.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "job.h"
#include "tree_spans.h"

namespace velk::document::sqlite {

namespace {

using Span = TreeSpan;

// Members asked for per statement: each is one bound parameter.
constexpr std::size_t kMembersPerStatement = 500;

// The spans of `members` that have a log, the earliest first.
DbResult<std::vector<Span>> read_spans(Connection& db, const std::vector<Hash>& members) {
  std::map<Hash, Span> spans;
  for (std::size_t first = 0; first < members.size(); first += kMembersPerStatement) {
    const std::size_t n = std::min(kMembersPerStatement, members.size() - first);
    std::vector<SqlParam> params;
    std::string in;
    for (std::size_t i = 0; i < n; ++i) {
      params.push_back(blob_param(members[first + i]));
      in += (i == 0 ? "?" : ", ?") + std::to_string(i + 1);
    }
    using Row = std::tuple<Bytes, std::optional<std::string>, std::int64_t, std::int64_t>;
    auto rows = read_rows<Row>(
        db,
        "SELECT root, doc_type, MIN(received_at), MAX(received_at) FROM _ds_log WHERE root IN (" + in +
            ") GROUP BY root, doc_type",
        params, [](Statement& row) -> DbResult<Row> {
          auto root = row.blob(0);
          if (!root) return err(std::move(root).error());
          auto type = row.text_or_null(1);
          if (!type) return err(std::move(type).error());
          auto low = row.integer(2);
          if (!low) return err(std::move(low).error());
          auto high = row.integer(3);
          if (!high) return err(std::move(high).error());
          return Row{std::move(root).value(), std::move(type).value(), *low, *high};
        });
    if (!rows) return err(std::move(rows).error());
    for (auto& [root, type, low, high] : *rows) {
      auto member = hash_from_blob(root);
      if (!member) return err(DatabaseError{SQLITE_CORRUPT, SQLITE_CORRUPT, member.error()});
      auto [it, fresh] = spans.try_emplace(*member, Span{*member, low, high, {}});
      if (!fresh) {
        it->second.first = std::min(it->second.first, low);
        it->second.last = std::max(it->second.last, high);
      }
      it->second.types.insert(std::move(type));
    }
  }
  std::vector<Span> by_first;
  by_first.reserve(spans.size());
  for (auto& [member, span] : spans) by_first.push_back(std::move(span));
  std::sort(by_first.begin(), by_first.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  return by_first;
}

bool holds_type(const Span& span, const std::optional<std::string>& type) {
  return !type || span.types.count(type) > 0;
}

}  // namespace

void SqlitePersistence::wrote() { ++tree_spans_->writes; }

PersistenceResult<std::vector<LogEntry>> SqlitePersistence::tree_log_page(const Hash& root, std::int64_t since,
                                                                          const std::optional<std::string>& type,
                                                                          std::size_t limit) {
  if (limit == 0) return std::vector<LogEntry>{};
  std::optional<std::vector<Span>> kept;
  {
    std::lock_guard lock(tree_spans_->mutex);
    auto it = tree_spans_->trees.find(root);
    if (it != tree_spans_->trees.end() && it->second.writes == tree_spans_->writes.load()) kept = it->second.by_first;
  }
  std::vector<Span> spans;
  if (kept) {
    spans = std::move(*kept);
  } else {
    // Read before the walk: a write meanwhile leaves the spans read stale,
    // and they are read again.
    const std::uint64_t writes = tree_spans_->writes.load();
    auto members = tree_members(root);
    if (!members) return err(std::move(members).error());
    auto read = run_job<std::vector<Span>>(connection_, runner_,
                                           [members = std::move(members).value()](Connection& db) {
                                             return read_spans(db, members);
                                           });
    if (!read) return err(std::move(read).error());
    spans = std::move(read).value();
    std::lock_guard lock(tree_spans_->mutex);
    if (tree_spans_->trees.size() >= TreeSpans::kTreesKept) tree_spans_->trees.clear();
    tree_spans_->trees.insert_or_assign(root, TreeSpans::Tree{writes, spans});
  }

  // Members whose log goes on past the cursor: those that began before it
  // are all read; those that began after it are read in the order they
  // began, until one begins after the page's last entry.
  std::vector<Hash> straddling;
  std::vector<const Span*> after;
  for (const Span& span : spans) {
    if (span.last <= since || !holds_type(span, type)) continue;
    if (span.first <= since) {
      straddling.push_back(span.member);
    } else {
      after.push_back(&span);
    }
  }
  std::vector<LogEntry> page;
  if (!straddling.empty()) {
    auto read = log_received_page_of(straddling, since, type, limit);
    if (!read) return err(std::move(read).error());
    page = std::move(read).value();
  }
  const auto by_receipt = [](const LogEntry& a, const LogEntry& b) { return a.received_at < b.received_at; };
  for (const Span* span : after) {
    if (page.size() >= limit && span->first > page[limit - 1].received_at) break;
    auto read = log_received_page_of({span->member}, since, type, limit);
    if (!read) return err(std::move(read).error());
    std::vector<LogEntry> merged;
    merged.reserve(page.size() + read->size());
    std::merge(std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()),
               std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()),
               std::back_inserter(merged), by_receipt);
    if (merged.size() > limit) merged.resize(limit);
    page = std::move(merged);
  }
  return page;
}

}  // namespace velk::document::sqlite
