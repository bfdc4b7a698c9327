#include "velk/document/store_ops/render_handover.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "peer_charge.h"
#include "render_credit.h"
#include "support.h"
#include "velk/document/store_ops/render_in_full.h"

namespace velk::document {

namespace {

using Order = DocumentStore::CommitOrder;

// The roots a change's operations write for, its own among them.
std::set<Hash> roots_in(const Hash& root, const std::vector<RenderOp>& ops) {
  std::set<Hash> roots{root};
  for (const RenderOp& op : ops) {
    if (auto written = root_of(op)) roots.insert(*written);
  }
  return roots;
}

// The roots whose every rendered row a list writes anew (it erases them).
std::set<Hash> rendered_whole(const std::vector<RenderOp>& ops) {
  std::set<Hash> roots;
  for (const RenderOp& op : ops) {
    if (const auto* erase = std::get_if<EraseRendered>(&op)) roots.insert(erase->root);
  }
  return roots;
}

// The marks an earlier run left in ds.db, with their payers, credits and
// the room they hold, once per run and before this run's first change adds
// its own; a failed read is tried again on the next turn.
void load_marks(const DocumentStore& store, Order& order) {
  if (order.stale_loaded) return;
  auto marks = store.persistence->render_stale_roots();
  if (!marks) {
    std::fprintf(stderr, "[render] stale marks: %s\n", marks.error().display().c_str());
    return;
  }
  auto payers = store.persistence->render_payers();
  if (!payers) {
    std::fprintf(stderr, "[render] stale marks: %s\n", payers.error().display().c_str());
    return;
  }
  auto credits = store.persistence->render_credits();
  if (!credits) {
    std::fprintf(stderr, "[render] stale marks: %s\n", credits.error().display().c_str());
    return;
  }
  auto held = store.persistence->render_held();
  if (!held) {
    std::fprintf(stderr, "[render] stale marks: %s\n", held.error().display().c_str());
    return;
  }
  order.stale.insert(marks->begin(), marks->end());
  for (auto& [root, payer] : *payers) order.payers.emplace(root, std::move(payer));
  for (auto& [root, credit] : *credits) order.credits.emplace(root, std::move(credit));
  store_detail::hold_kept(store, std::move(held).value());
  order.stale_loaded = true;
}

// Clears the marks of roots whose rendered rows now follow ds.db, with their
// payers, in one transaction, their credits settled first. A mark that
// stays only costs a render in full at the next start.
void clear_marks(const DocumentStore& store, Order& order, const std::set<Hash>& roots) {
  if (roots.empty()) return;
  for (const Hash& root : roots) {
    store_detail::settle(store, order.credits, root);
    order.payers.erase(root);
  }
  auto cleared = store.persistence->atomically([&]() -> Result<std::monostate, StoreError> {
    for (const Hash& root : roots) VELK_STORE_TRY(store.persistence->clear_render_stale(root));
    return std::monostate{};
  });
  if (!cleared) std::fprintf(stderr, "[render] marks kept: %s\n", cleared.error().display().c_str());
}

// The peer a render of `root` is charged to: the one its mark names, else
// `otherwise`.
Bytes payer_of(const Order& order, const Hash& root, const Bytes& otherwise) {
  auto named = order.payers.find(root);
  return named != order.payers.end() ? named->second : otherwise;
}

// The peer a change's render of `root` is charged to: `changer`, unless
// the root's pieces are still going out; the render in full that then
// takes their place ends that merge, and is charged to the peer whose
// entries made it (none: no one). Only a cascade comes between two pieces.
// A root that lags keeps the peer its mark names, or none: its render in
// full renders that peer's change (or the identity's own), whoever's change
// comes before it lands; that change's own rows are its changer's apart.
Bytes payer_for(const Order& order, const Hash& root, const Bytes& changer) {
  if (order.pieces.count(root) != 0 || order.stale.count(root) != 0) return payer_of(order, root, {});
  return changer;
}

// At most what `ops` add to the render handler's storage, of the history
// only what is dated `from` or later: a document row written again replaces
// the one before, so its largest counts.
std::uint64_t adds_at_most(const std::vector<RenderOp>& ops,
                           std::int64_t from = std::numeric_limits<std::int64_t>::min()) {
  std::uint64_t sum = 0;
  std::map<Hash, std::uint64_t> rows;
  for (const RenderOp& op : ops) {
    if (const auto* insert = std::get_if<TemporalInsert>(&op)) {
      const cbor::Value* added = insert->row.find("addedAt");
      if (added == nullptr || !added->is_integer() || added->as_integer() >= from) sum += stored_bytes_at_most(*insert);
    } else if (const auto* archive = std::get_if<TemporalArchive>(&op)) {
      if (archive->removed_at >= from) sum += stored_bytes_at_most(*archive);
    } else if (const auto* upsert = std::get_if<Upsert>(&op)) {
      std::uint64_t& held = rows[upsert->hash];
      held = std::max(held, stored_bytes_at_most(*upsert));
    }
  }
  for (const auto& [hash, row] : rows) sum += row;
  return sum;
}

// Runs `render` and charges what it made the handler's storage grow to
// `payer` (empty: no one); `root`: the one root it renders, `credit`: what
// its render is owed (charge_rendered).
template <typename Render>
auto charged(const DocumentStore& store, const Bytes& payer, const std::optional<Hash>& root, RenderCredit* credit,
             Render&& render) {
  const std::uint64_t before = payer.empty() ? 0 : store.render_handler->bytes_in_use();
  const auto charge = [&] {
    if (!payer.empty()) {
      store_detail::charge_rendered(store, payer, before, store.render_handler->bytes_in_use(), root, credit);
    }
  };
  if constexpr (std::is_void_v<decltype(render())>) {
    render();
    charge();
  } else {
    auto out = render();
    charge();
    return out;
  }
}

// Renders `root` again in full (with `ready`, a render in full made in this
// turn: a purged root's history can be made only before its purge); it
// stays or becomes stale when that fails. The failure's text, if any. With
// `merged`, the time a merge renders the root's history again from: `rows`
// receives what the render's rows of that history may add, at most.
std::optional<std::string> render_in_full(const DocumentStore& store, Order& order, const Hash& root,
                                          std::vector<RenderOp> ready = {},
                                          std::optional<std::int64_t> merged = std::nullopt,
                                          std::uint64_t* rows = nullptr) {
  const auto render = [&](const std::vector<RenderOp>& ops) {
    if (merged && rows != nullptr) *rows += adds_at_most(ops, *merged);
    return store.render_handler->render(ops);
  };
  RenderHandler::Status status =
      ready.empty() ? render_in_full_in_pieces(store, root, render) : render(ready);
  if (status) {
    order.stale.erase(root);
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

CommitTurn::CommitTurn(const DocumentStore& store, Bytes payer) : store_(store), payer_(std::move(payer)) {
  store.commit_order->turn.lock(store.commit_order->on_wait);
  hold_ = std::unique_lock(store.commit_order->turn, std::adopt_lock);
  if (store.render_handler) load_marks(store, *store.commit_order);
}

Result<std::monostate, StoreError> CommitTurn::clear_marks_but(const std::set<Hash>& kept) {
  if (!store_.render_handler || cleared_) return std::monostate{};
  std::set<Hash> cleared;
  for (const Hash& root : store_.commit_order->settled) {
    if (kept.count(root) != 0) {
      // Its render has landed: the mark it keeps holds no room for it.
      VELK_STORE_TRY(store_.persistence->set_render_held(root, HeldRoom{}));
      continue;
    }
    VELK_STORE_TRY(store_.persistence->clear_render_stale(root));
    cleared.insert(root);
  }
  cleared_ = std::move(cleared);
  return std::monostate{};
}

Result<std::monostate, StoreError> CommitTurn::clear_settled_marks() { return clear_marks_but({}); }

Result<std::monostate, StoreError> CommitTurn::mark_unrendered(const Hash& root, const std::vector<RenderOp>& ops) {
  if (!store_.render_handler || ops.empty()) return std::monostate{};
  const std::set<Hash> roots = roots_in(root, ops);
  // A root marked again keeps its row: a root edited over and over writes
  // no page for its mark.
  VELK_STORE_TRY(clear_marks_but(roots));
  // A mark names the payer of the render it stands for: no one for a
  // change no peer pays for, whoever it named before.
  for (const Hash& written : roots) {
    VELK_STORE_TRY(store_.persistence->mark_render_charged(written, payer_for(*store_.commit_order, written, payer_)));
  }
  return std::monostate{};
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
  if (cleared_) {
    for (const Hash& root : *cleared_) {
      order.settled.erase(root);
      order.payers.erase(root);
    }
  }
  // As mark_unrendered wrote them in ds.db.
  for (const RootRenders& list : lists) {
    if (list.ops.empty()) continue;
    for (const Hash& root : roots_in(list.root, list.ops)) {
      if (order.pieces.count(root) != 0) continue;
      Bytes payer = payer_for(order, root, payer_);
      if (payer.empty()) {
        order.payers.erase(root);
      } else {
        order.payers[root] = std::move(payer);
      }
    }
  }
  if (order.before_render) order.before_render();

  // A stale root is rendered in full after the lists, from ds.db as it
  // stands in this turn (so with this turn's change): its own operations
  // would build on rows that lag. They are kept for the case that the
  // render in full fails again: the root still takes its change. A list
  // that renders the root in full itself (a merge, a purge of a stale root)
  // keeps its operations and repairs the root.
  // So is a root whose pieces are still to go: the operations of another
  // change would land amid them.
  // A change of a root's own amid its pieces (its writers go on between
  // them) is not: its row renders now, and the rest of its rows with the
  // pieces left, made again in full. One that renders the root whole takes
  // the pieces' place.
  std::set<Hash> in_full;
  // Roots whose pieces a list that renders them whole takes the place of.
  std::set<Hash> taken_over;
  std::map<Hash, std::vector<RenderOp>> set_aside;
  std::map<Hash, std::vector<RenderOp>> left_to_pieces;
  if (!order.stale.empty() || !order.pieces.empty()) {
    std::set<Hash> redo;
    for (const RootRenders& list : lists) {
      const std::set<Hash> whole = rendered_whole(list.ops);
      for (const Hash& root : roots_in(list.root, list.ops)) {
        const bool amid = order.pieces.count(root) != 0 && order.stale.count(root) == 0;
        if (amid && whole.count(root) != 0) {
          order.pieces.erase(root);
          taken_over.insert(root);
        } else if (amid && root == list.root) {
          redo.insert(root);
        } else if ((amid || order.stale.count(root) != 0) && whole.count(root) == 0) {
          in_full.insert(root);
        }
      }
    }
    for (RootRenders& list : lists) {
      std::vector<RenderOp> kept;
      for (RenderOp& op : list.ops) {
        auto root = root_of(op);
        const bool row = std::holds_alternative<Upsert>(op) || std::holds_alternative<Delete>(op);
        if (root && in_full.count(*root) != 0) {
          set_aside[*root].push_back(std::move(op));
        } else if (root && redo.count(*root) != 0 && in_full.count(*root) == 0 && !row) {
          left_to_pieces[*root].push_back(std::move(op));
        } else {
          kept.push_back(std::move(op));
        }
      }
      list.ops = std::move(kept);
    }
    for (const Hash& root : redo) {
      if (in_full.count(root) == 0) order.redo.insert(root);
    }
  }
  // What the rows left to the pieces may add is not their payer's unless
  // the change is: another changer is charged it now (the owner nothing),
  // and the pieces are owed it; the pieces' own payer pays through them.
  for (const auto& [root, ops] : left_to_pieces) {
    if (payer_ == payer_of(order, root, {})) continue;
    const std::uint64_t own = adds_at_most(ops);
    if (!payer_.empty()) store_detail::charge_rendered(store_, payer_, 0, own, root);
    order.credits[root].freed += own;
  }

  std::vector<std::size_t> sent;  // the index in `lists` of each list handed over
  std::vector<std::vector<RenderOp>> handed;
  std::vector<std::set<Hash>> written;  // the roots of each list handed over
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (lists[i].ops.empty()) continue;
    sent.push_back(i);
    written.push_back(roots_in(lists[i].root, lists[i].ops));
    handed.push_back(std::move(lists[i].ops));
  }
  // The roots whose rows now follow ds.db: the room their marks hold goes
  // with the render's charge (a render in pieces has more to come).
  const auto landed_in = [&](const std::vector<RenderHandler::Status>& statuses) {
    std::set<Hash> landed, lag = in_full;
    if (in_pieces_) lag.insert(*in_pieces_);
    for (std::size_t k = 0; k < statuses.size(); ++k) {
      if (!statuses[k]) lag.insert(written[k].begin(), written[k].end());
    }
    for (std::size_t k = 0; k < statuses.size(); ++k) {
      for (const Hash& root : written[k]) {
        if (statuses[k] && lag.count(root) == 0) landed.insert(root);
      }
    }
    return landed;
  };
  const std::uint64_t before = payer_.empty() || handed.empty() ? 0 : store_.render_handler->bytes_in_use();
  std::optional<Hash> one_root;
  RenderCredit* credit = nullptr;
  std::vector<RenderHandler::Status> statuses;
  if (handed.size() == 1 && !as_batch) {
    // The first piece of a render in pieces: what it frees is set against
    // what the pieces after it grow. A list that renders a lagging root
    // whole is owed what its render is.
    const Hash& root = lists[sent.front()].root;
    auto owed = order.credits.find(root);
    credit = in_pieces_ == root         ? &order.credits[root]
             : owed != order.credits.end() ? &owed->second
                                           : nullptr;
    one_root = root;
    statuses.push_back(store_.render_handler->render(handed.front()));
  } else if (!handed.empty()) {
    statuses = store_.render_handler->render_batch(handed);
  }
  if (!payer_.empty() && !handed.empty()) {
    store_detail::charge_rendered(store_, payer_, before, store_.render_handler->bytes_in_use(), one_root, credit,
                                  landed_in(statuses));
  }
  assert(statuses.size() == handed.size());

  std::set<Hash> rendered;  // roots whose rows follow ds.db again
  // Stale roots rendered in full in this turn, and roots whose pieces a
  // list rendering them whole took the place of: what their pieces freed
  // was owed to that render only, so their credits are settled now, never
  // left for a later render of the root to be set against.
  std::set<Hash> repaired;
  std::map<Hash, std::vector<RenderOp>> ready;  // a failed list's render in full of a root
  std::vector<std::pair<std::size_t, std::string>> failed;  // (index in `sent`, text)
  for (std::size_t k = 0; k < statuses.size(); ++k) {
    if (statuses[k]) {
      rendered.insert(written[k].begin(), written[k].end());
      for (const Hash& root : rendered_whole(handed[k])) {
        if (order.stale.erase(root) != 0 || taken_over.count(root) != 0) repaired.insert(root);
      }
      continue;
    }
    failed.emplace_back(k, std::move(statuses[k]).error());
    in_full.insert(written[k].begin(), written[k].end());
    for (const Hash& root : rendered_whole(handed[k])) {
      // The first of a render in full's pieces erases the rows and renders
      // only the history that fits a piece: the render in full is made from
      // ds.db, not of that piece.
      if (root == in_pieces_) continue;
      std::vector<RenderOp>& again = ready[root];
      again.clear();
      for (const RenderOp& op : handed[k]) {
        if (root_of(op) == root) again.push_back(op);
      }
    }
  }
  std::map<Hash, std::string> lagging;
  for (const Hash& root : in_full) {
    const Bytes payer = payer_of(order, root, payer_for(order, root, payer_));
    order.pieces.erase(root);
    auto whole = ready.find(root);
    auto kept = set_aside.find(root);
    // A render in full that lands with this change's own rows: what they
    // may add, at most, of what it grows is their changer's to pay; the
    // rest renders what the root's payer (or no one) left. A merge's own
    // rows are the history it renders again, as the render in full makes
    // them.
    std::uint64_t own = kept != set_aside.end() && payer_ != payer ? adds_at_most(kept->second) : 0;
    std::optional<std::int64_t> merged;
    if (auto from = merged_from_.find(root); from != merged_from_.end() && payer_ != payer) merged = from->second;
    const std::uint64_t before = store_.render_handler->bytes_in_use();
    auto text = render_in_full(store_, order, root, whole == ready.end() ? std::vector<RenderOp>{} : whole->second,
                               merged, &own);
    const std::uint64_t after = store_.render_handler->bytes_in_use();
    const std::uint64_t changer = text ? 0 : std::min(own, after > before ? after - before : 0);
    store_detail::charge_rendered(store_, payer_, before, before + changer, root);
    store_detail::charge_rendered(store_, payer, before + changer, after, root, &order.credits[root]);
    if (!text) {
      repaired.insert(root);
      continue;
    }
    lagging.emplace(root, std::move(*text));
    // This change's own rows, on the rows that lag: its changer's to pay,
    // whoever the root's payer is.
    if (kept != set_aside.end()) {
      RenderCredit* credit = payer_ == payer ? &order.credits[root] : nullptr;
      auto applied = charged(store_, payer_, root, credit, [&] { return store_.render_handler->render(kept->second); });
      if (!applied) std::fprintf(stderr, "[render] %s: %s\n", root.hex().c_str(), applied.error().c_str());
    }
    // Left for later: what the merge set aside stays the root's.
    store_detail::prepay(store_, order.credits[root], root, payer);
  }
  for (const Hash& root : rendered) {
    if (order.stale.count(root) == 0 && repaired.count(root) == 0 && order.pieces.count(root) == 0) {
      order.settled.insert(root);
    }
  }
  // A root settled before and stale now keeps its mark.
  for (const Hash& root : order.stale) order.settled.erase(root);
  // Rare: cleared now rather than left to the next change.
  clear_marks(store_, order, repaired);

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

bool CommitTurn::render_in_pieces(const Hash& root, std::vector<RenderOp> ops) {
  if (!store_.render_handler) return false;
  Order& order = *store_.commit_order;
  // A root that lags is rendered in full at once: the pieces would build on
  // rows that lag.
  if (order.stale.count(root) != 0) {
    // The root keeps its payer (or none): the merge's changer pays what
    // the history it renders again may add, at most, of the render in full.
    for (const RenderOp& op : ops) {
      if (const auto* rewind = std::get_if<RewindHistory>(&op); rewind != nullptr && rewind->root == root) {
        merged_from_[root] = rewind->from;
      }
    }
    std::erase_if(ops, [&root](const RenderOp& op) { return root_of(op) == root; });
    render(root, std::move(ops));
    merged_from_.erase(root);
    return false;
  }
  order.credits.erase(root);
  in_pieces_ = root;
  render(root, std::move(ops));
  in_pieces_.reset();
  // Rendered as given (not in full, not failed): the rest follows, and the
  // root stays marked until it has.
  if (order.settled.erase(root) == 0) {
    // Rendered in full (its credit settled), or lagging: then it keeps what
    // its render in full is owed.
    if (order.stale.count(root) == 0) order.credits.erase(root);
    return false;
  }
  order.pieces.insert(root);
  return true;
}

bool render_pieces_left(const DocumentStore& store, const Hash& root, RenderPieces& pieces,
                        const std::function<bool()>& log_moved) {
  if (!store.render_handler) return true;
  for (;;) {
    auto piece = pieces.next();
    CommitTurn turn(store);
    Order& order = *store.commit_order;
    if (order.pieces.count(root) == 0) {  // rendered in full meanwhile
      order.redo.erase(root);
      return true;
    }
    // A change of the root landed since the piece was made: it builds on
    // a log that is no longer the root's.
    if (order.redo.erase(root) != 0 || (log_moved && log_moved())) return false;
    if (piece && !piece.value()) {  // all out
      order.pieces.erase(root);
      store_detail::settle(store, order.credits, root);
      order.settled.insert(root);
      return true;
    }
    if (order.before_render) order.before_render();
    const Bytes payer = payer_of(order, root, {});
    auto status = piece ? charged(store, payer, root, &order.credits[root],
                                  [&] { return store.render_handler->render(**piece); })
                        : RenderHandler::Status(err(piece.error().display()));
    if (status) continue;
    // The render in full starts from the rows the pieces so far left: it
    // is owed what they freed.
    order.pieces.erase(root);
    auto text = charged(store, payer, root, &order.credits[root], [&] { return render_in_full(store, order, root); });
    std::fprintf(stderr, "[render] %s: %s; %s\n", root.hex().c_str(), status.error().c_str(),
                 text ? "stale until rendered again in full" : "rendered again in full");
    if (text) {
      store_detail::prepay(store, order.credits[root], root, payer);
    } else {
      store_detail::settle(store, order.credits, root);
      order.settled.insert(root);
    }
    return true;
  }
}

void CommitTurn::render_stale() {
  if (!store_.render_handler) return;
  Order& order = *store_.commit_order;
  const std::set<Hash> stale = order.stale;
  // The marks of roots rendered since go too, in the same transaction.
  std::set<Hash> rendered = std::move(order.settled);
  order.settled.clear();
  for (const Hash& root : stale) {
    auto text = charged(store_, payer_of(order, root, payer_), root, &order.credits[root],
                        [&] { return render_in_full(store_, order, root); });
    if (text) {
      std::fprintf(stderr, "[render] %s: render in full: %s\n", root.hex().c_str(), text->c_str());
    } else {
      rendered.insert(root);
    }
  }
  clear_marks(store_, order, rendered);
}

void render_stale_roots(const DocumentStore& store) {
  CommitTurn turn(store);
  turn.render_stale();
}

}  // namespace velk::document
