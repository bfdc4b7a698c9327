#include "velk/document/store_ops/render_handover.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "velk/document/store_ops/render_in_full.h"

namespace velk::document {

namespace {

using Order = DocumentStore::CommitOrder;

// The roots a list writes for, its change's own among them.
std::set<Hash> roots_in(const RootRenders& list) {
  std::set<Hash> roots{list.root};
  for (const RenderOp& op : list.ops) {
    if (auto root = root_of(op)) roots.insert(*root);
  }
  return roots;
}

// The marks an earlier run left in ds.db, once per run; a failed read is
// tried again on the next turn.
void load_marks(const DocumentStore& store, Order& order) {
  if (order.stale_loaded) return;
  auto marks = store.persistence->render_stale_roots();
  if (!marks) {
    std::fprintf(stderr, "[render] stale marks: %s\n", marks.error().display().c_str());
    return;
  }
  order.stale.insert(marks->begin(), marks->end());
  order.stale_loaded = true;
}

// Renders `root` again in full; its mark follows the outcome. The failure's
// text, if any.
std::optional<std::string> render_in_full(const DocumentStore& store, Order& order, const Hash& root) {
  auto ops = render_in_full_ops(store, root);
  RenderHandler::Status status =
      ops ? store.render_handler->render(ops.value()) : RenderHandler::Status(err(ops.error().display()));
  if (status) {
    if (order.stale.erase(root) != 0) {
      if (auto cleared = store.persistence->clear_render_stale(root); !cleared) {
        // Harmless: the next start renders the root once more.
        std::fprintf(stderr, "[render] %s: stale mark kept: %s\n", root.hex().c_str(),
                     cleared.error().display().c_str());
      }
    }
    return std::nullopt;
  }
  if (order.stale.insert(root).second) {
    if (auto marked = store.persistence->mark_render_stale(root); !marked) {
      std::fprintf(stderr, "[render] %s: stale for this run only: %s\n", root.hex().c_str(),
                   marked.error().display().c_str());
    }
  }
  return std::move(status).error();
}

}  // namespace

CommitTurn::CommitTurn(const DocumentStore& store) : store_(store) {
  store.commit_order->turn.lock(store.commit_order->on_wait);
  hold_ = std::unique_lock(store.commit_order->turn, std::adopt_lock);
}

void CommitTurn::render(const Hash& root, std::vector<RenderOp> ops) {
  std::vector<RootRenders> lists;
  lists.push_back({root, std::move(ops)});
  hand_over(std::move(lists), false);
}

void CommitTurn::render_batch(std::vector<RootRenders> lists) { hand_over(std::move(lists), true); }

void CommitTurn::hand_over(std::vector<RootRenders> lists, bool as_batch) {
  if (!store_.render_handler) return;
  Order& order = *store_.commit_order;
  load_marks(store_, order);

  // A stale root is rendered in full after the lists, from ds.db as it
  // stands in this turn (so with this turn's change); its own operations
  // would build on rows that lag.
  std::set<Hash> in_full;
  if (!order.stale.empty()) {
    for (const RootRenders& list : lists) {
      for (const Hash& root : roots_in(list)) {
        if (order.stale.count(root) != 0) in_full.insert(root);
      }
    }
    for (RootRenders& list : lists) {
      std::erase_if(list.ops, [&](const RenderOp& op) {
        auto root = root_of(op);
        return root && in_full.count(*root) != 0;
      });
    }
  }

  std::vector<std::size_t> sent;  // the index in `lists` of each list handed over
  std::vector<std::vector<RenderOp>> handed;
  std::vector<std::set<Hash>> written;  // the roots of each list handed over
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (lists[i].ops.empty()) continue;
    sent.push_back(i);
    written.push_back(roots_in(lists[i]));
    handed.push_back(std::move(lists[i].ops));
  }
  std::vector<RenderHandler::Status> statuses;
  if (handed.size() == 1 && !as_batch) {
    statuses.push_back(store_.render_handler->render(handed.front()));
  } else if (!handed.empty()) {
    statuses = store_.render_handler->render_batch(handed);
  }
  assert(statuses.size() == handed.size());

  std::vector<std::pair<std::size_t, std::string>> failed;  // (index in `sent`, text)
  for (std::size_t k = 0; k < statuses.size(); ++k) {
    if (statuses[k]) continue;
    failed.emplace_back(k, std::move(statuses[k]).error());
    in_full.insert(written[k].begin(), written[k].end());
  }
  std::map<Hash, std::string> lagging;
  for (const Hash& root : in_full) {
    if (auto text = render_in_full(store_, order, root)) lagging.emplace(root, std::move(*text));
  }

  // One line for each failed list, saying what became of its roots.
  for (const auto& [k, text] : failed) {
    bool stale = false;
    for (const Hash& root : written[k]) stale = lagging.erase(root) != 0 || stale;
    std::fprintf(stderr, "[render] %s: %s; %s\n", lists[sent[k]].root.hex().c_str(), text.c_str(),
                 stale ? "stale until rendered again in full" : "rendered again in full");
  }
  for (const auto& [root, text] : lagging) {
    std::fprintf(stderr, "[render] %s: render in full: %s\n", root.hex().c_str(), text.c_str());
  }
}

void CommitTurn::render_stale() {
  if (!store_.render_handler) return;
  Order& order = *store_.commit_order;
  load_marks(store_, order);
  const std::set<Hash> stale = order.stale;
  for (const Hash& root : stale) {
    if (auto text = render_in_full(store_, order, root)) {
      std::fprintf(stderr, "[render] %s: render in full: %s\n", root.hex().c_str(), text->c_str());
    }
  }
}

void render_stale_roots(const DocumentStore& store) {
  CommitTurn turn(store);
  turn.render_stale();
}

}  // namespace velk::document
