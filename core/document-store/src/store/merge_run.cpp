#include "merge_run.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "in_full_pieces.h"
#include "merge_pieces.h"
#include "log_replay.h"
#include "merge_replay.h"
#include "ruled_merge.h"
#include "support.h"
#include "velk/document/store_ops/apply_envelope.h"
#include "velk/document/store_ops/render_handover.h"
#include "velk/document/store_ops/render_in_full.h"

namespace velk::document::store_detail {

namespace {

// Tries before a run whose row keeps changing under it replays in its turn.
constexpr int kTriesBesideTheTurn = 3;

struct Pass {
  MergeRun run;
  std::vector<EntryOutcome> outcomes;
  std::vector<std::size_t> logged_at;  // the index of each entry of run.logged
  // The root's log as the pass found it (where the backend keeps versions):
  // an entry that changes nothing moves the log and not the row.
  std::optional<std::int64_t> version;
};

// Takes entries [first, end) for a fresh run inside the caller's
// transaction; stops after an entry that ends the run.
Pass take_entries(const DocumentStore& store, const Hash& root, std::uint64_t received_at, const RunEntries& entries,
                  std::size_t end, std::optional<StoreError> fails) {
  Pass pass;
  pass.run.root = root;
  pass.run.received_at = received_at;
  pass.run.fails = std::move(fails);
  for (std::size_t i = entries.first; i < end; ++i) {
    pass.outcomes.push_back(
        in_transaction<InjectOutcome>(store, [&]() -> EntryOutcome { return entries.take(i, pass.run); }));
    if (pass.run.logged.size() > pass.logged_at.size()) pass.logged_at.push_back(i);
    if (entries.ends(pass.outcomes.back())) break;
  }
  return pass;
}

// Whether a pass left the run something to merge: entries it logged, or
// signatures its copies joined to logged ones.
bool merges(const MergeRun& run) { return !run.logged.empty() || !run.joined.empty(); }

std::vector<Hash> hashes_of(const std::vector<LogEntry>& logged) {
  std::vector<Hash> out;
  for (const LogEntry& entry : logged) out.push_back(entry.hash);
  return out;
}

// The least the root's log rule needs of the run's entries, and of the
// entries its copies add signatures to, each judged against the row the run
// found (LogRule::needs): a run is spared the bound only as far as every
// entry of it is, so that a needed entry lends a plain one beside it
// nothing, however the entries are grouped into replies.
LogRule::Need rule_needs(const LogRule* rule, const MergeRun& run) {
  using Need = LogRule::Need;
  if (rule == nullptr || !run.row) return Need::Nothing;
  Need least = Need::PastTheBound;
  const auto weigh = [&](const LogEntry& entry) {
    auto envelope = Document::from_cbor(entry.cbor);
    const Need need = envelope ? rule->needs(envelope.value(), entry.signatures.value_or(std::vector<Signature>{}),
                                             run.row->doc)
                               : Need::Nothing;
    least = std::min(least, need);
  };
  std::for_each(run.logged.begin(), run.logged.end(), weigh);
  std::for_each(run.joined.begin(), run.joined.end(), weigh);
  return least;
}

// The index of the run's first entry a refusal as over the bound starts
// at: its first logged, or, when it only added signatures, its first.
std::size_t refused_from(const Pass& pass, const RunEntries& entries) {
  return pass.logged_at.empty() ? entries.first : pass.logged_at.front();
}

// `weigh`: the rows the merge inserts are weighed (a peer near its bound).
// `rule`: the root's log rule, whose verdict on the whole log the replay
// follows.
Result<MergedHistory, StoreError> replay_run(const DocumentStore& store, const MergeRun& run, bool weigh,
                                             const LogRule* rule) {
  HistoryHold hold = hold_in_run(store);
  hold.weigh_rows = weigh;
  if (rule != nullptr) {
    auto plan = plan_ruled_merge(store, run.root, *rule, run.logged, run.joined);
    if (!plan) return err(std::move(plan).error());
    return replay_merge(store, std::move(plan).value(), run.logged, run.row->luid, hold);
  }
  std::int64_t from = run.logged.front().time;
  bool late = false;
  for (const LogEntry& entry : run.logged) {
    if (static_cast<std::uint64_t>(entry.time) < static_cast<std::uint64_t>(from)) from = entry.time;
    late = late || entry.time < 0;
  }
  auto plan = plan_merge(store, run.root, from, late, std::nullopt);
  if (!plan) return err(std::move(plan).error());
  return replay_merge(store, std::move(plan).value(), run.logged, run.row->luid, hold);
}

// At least what the span a merge renders again inserted before its entries came:
// its replay without them, made once for each span a run tries (forgotten
// when a write of the root makes the run start over).
class InsertedBefore {
 public:
  Result<std::uint64_t, StoreError> of(const DocumentStore& store, const MergedHistory& merged, const Bytes& luid) {
    const MergePlan& plan = merged.plan;
    const Span span{plan.from, plan.whole, plan.start ? std::optional<Hash>(plan.start->hash) : std::nullopt};
    if (auto known = known_.find(span); known != known_.end()) return known->second;
    auto before = replay_merge(store, plan, {}, luid, HistoryHold{0, 0, true});
    if (!before) return err(std::move(before).error());
    known_.emplace(span, before->inserted_at_least);
    return before->inserted_at_least;
  }
  void forget() { known_.clear(); }

 private:
  using Span = std::tuple<std::int64_t, bool, std::optional<Hash>>;
  std::map<Span, std::uint64_t> known_;
};

// Whether a ruled root's merge has the root written as its whole log gives
// it and rendered in full: it leaves the root deleted, ends on a restore,
// or finds the root in the trash (not `live`).
bool renders_in_full(const MergedHistory& merged, bool live) {
  return merged.replayed.deleted || merged.ends_with_restore || !live;
}

// Whether the root's row or log moved since `dry` found them: a replay that
// read them between other writers' transactions may have failed by that.
Result<bool, StoreError> moved_since(const DocumentStore& store, const Hash& root, const Pass& dry) {
  auto version = store.persistence->log_version(root);
  VELK_STORE_TRY(version);
  auto row = store.persistence->get_document(root);
  VELK_STORE_TRY(row);
  return version.value() != dry.version || row.value() != dry.run.row;
}

// Times the pieces left are made again, a change of the root having landed
// amid them, before the root's queue is held to the last piece: the render
// then ends, however often its writers write.
constexpr int kPiecesMadeAgain = 2;

// The pieces of the root's render in full as ds.db holds it when the first
// is made, in place of pieces a change of the root landed amid.
class MadeAgainInFull final : public RenderPieces {
 public:
  MadeAgainInFull(const DocumentStore& store, const Hash& root) : store_(store), root_(root) {}

  Result<std::optional<std::vector<RenderOp>>, StoreError> next() override {
    using Piece = std::optional<std::vector<RenderOp>>;
    if (!made_) {
      made_ = true;
      auto pieces = in_full_pieces_of(store_, root_);
      if (!pieces) return err(std::move(pieces).error());
      pieces_ = std::move(pieces).value();
      if (!pieces_) {  // no log to make pieces of: whole at once
        auto ops = render_in_full_ops(store_, root_);
        if (!ops) return err(std::move(ops).error());
        return Piece(std::move(ops).value());
      }
    }
    if (!pieces_) return Piece{};
    return pieces_->next();
  }

 private:
  const DocumentStore& store_;
  Hash root_;
  bool made_ = false;
  std::unique_ptr<InFullPieces> pieces_;
};

// Renders the pieces left of a run's root with its queue (`queue`, held on
// entry) released, so that its writers, the owner's edits among them, wait
// for a piece and not for the whole render. A change of the root that lands
// amid them (of the root's own, or anything that moves its log) has the
// pieces left made again in full from ds.db as it then stands; after
// kPiecesMadeAgain of these, or where the backend keeps no log versions to
// tell, the queue is held to the last piece, as a cascade still comes
// between them (it renders the root in full and drops them).
void render_pieces_amid_writers(const DocumentStore& store, const Hash& root, RenderPieces& pieces,
                                std::unique_lock<std::mutex>& queue) {
  std::optional<MadeAgainInFull> again;
  RenderPieces* left = &pieces;
  for (int made = 0;; ++made) {
    if (made > kPiecesMadeAgain && !queue.owns_lock()) queue.lock();
    // The log the pieces are made of: read before they are (the first,
    // with the queue held, are of the log the run committed).
    auto version = store.persistence->log_version(root);
    const bool held = made > kPiecesMadeAgain || !version || !version.value();
    if (held && !queue.owns_lock()) queue.lock();
    if (!held && queue.owns_lock()) queue.unlock();
    const auto moved = [&] {
      if (held) return false;
      auto now = store.persistence->log_version(root);
      return !now || now.value() != version.value();
    };
    if (render_pieces_left(store, root, *left, moved)) return;
    again.emplace(store, root);
    left = &*again;
  }
}

}  // namespace

Result<std::vector<EntryOutcome>, StoreError> take_merge_run(const DocumentStore& store, const Hash& root,
                                                             const RunEntries& entries) {
  // One run of the root at a time; its other writers wait only while the
  // run writes (its passes and its render), not while it replays.
  const auto lane = root_run_lane(store, root);
  std::lock_guard one_run(*lane);
  const auto queue = root_queue(store, root);
  std::unique_lock one_writer(*queue);
  auto ruled = root_log_rule(store, root);
  if (!ruled) return err(std::move(ruled).error());
  const LogRule* rule = ruled.value().get();
  // An entry without a time is dated by its receipt: the same in every pass.
  const std::uint64_t received_at = now_millis();
  std::size_t end = entries.end;
  std::optional<StoreError> fails;
  int changes = 0;
  InsertedBefore inserted_before;
  // A merge that fails: which entry it fails by depends on the order they
  // are taken in, so they are taken one at a time, as each alone would be;
  // the one whose own merge fails then fails, unlogged.
  const auto failed = [&](StoreError error) {
    if (end - entries.first > 1) {
      end = entries.first + 1;
    } else {
      fails = std::move(error);
    }
  };
  const auto moved = [&] {
    ++changes;
    inserted_before.forget();
  };
  for (;;) {
    if (!one_writer.owns_lock()) one_writer.lock();
    const bool beside = changes < kTriesBesideTheTurn;
    // 1. What the entries come to, learnt and undone, without the turn.
    Pass dry;
    if (beside) {
      bool undone = false;
      auto learnt = store.persistence->atomically([&]() -> Result<std::monostate, StoreError> {
        auto version = store.persistence->log_version(root);
        VELK_STORE_TRY(version);
        dry = take_entries(store, root, received_at, entries, end, fails);
        dry.version = version.value();
        undone = true;
        return err(StoreError(StoreError::NotFound{}));  // undoes the pass
      });
      if (!undone) return err(std::move(learnt).error());
      end = entries.first + dry.outcomes.size();
    }

    // 2. The merge, replayed beside the turn, the root's writers going on.
    std::optional<MergedHistory> merged;
    std::optional<InFullPieces> in_full_pieces;
    if (beside && merges(dry.run)) {
      one_writer.unlock();
      if (store.merges.beside_turn) store.merges.beside_turn(root);
      auto replayed = replay_run(store, dry.run, entries.reserve != nullptr, rule);
      if (!replayed) {
        one_writer.lock();
        auto moved_meanwhile = moved_since(store, root, dry);
        if (!moved_meanwhile) return err(std::move(moved_meanwhile).error());
        if (moved_meanwhile.value()) {
          moved();
        } else {
          failed(std::move(replayed).error());
        }
        continue;
      }
      merged = std::move(replayed).value();
      // A peer with a bound: rendering the merge, and the states it keeps
      // in ds.db, may not take it past it. What it may add is set aside
      // before it renders: at most what its history's rows take, or, when
      // that does not fit, that less what the same span's rows took before
      // (what it takes back is freed). A run whose growth does not fit the
      // room left is merged from its first entry alone, the rest taken
      // after it against the bound as the run leaves it; when its growth
      // does not fit either, it is refused as over the bound, and so are the
      // run's entries after it (each would cost a replay of about the same
      // span to be found too large for what is left; offered again, they
      // are weighed anew).
      // A run every entry of which the rule needs whatever it renders (a
      // signer's removal) is never refused for a bound: what fits is set
      // aside all the same. One with a plain entry is weighed as any other,
      // and its refusal leaves the needed ones to be weighed without it.
      const bool spared = rule_needs(rule, dry.run) != LogRule::Need::Nothing;
      if (entries.reserve && spared) {
        auto set_aside = entries.reserve(grows_at_most(*merged));
        if (!set_aside) return err(std::move(set_aside).error());
      } else if (entries.reserve) {
        const std::uint64_t grows = grows_at_most(*merged);
        auto fits = entries.reserve(grows);
        if (!fits) return err(std::move(fits).error());
        if (!fits.value()) {
          auto before = inserted_before.of(store, *merged, dry.run.row->luid);
          if (!before) return err(std::move(before).error());
          fits = entries.reserve(grows > before.value() ? grows - before.value() : 0);
          if (!fits) return err(std::move(fits).error());
        }
        if (!fits.value()) {
          if (dry.run.logged.size() > 1) {
            end = dry.logged_at[1];
          } else {
            for (std::size_t i = refused_from(dry, entries); i < entries.end; ++i) entries.over_bound(i);
          }
          continue;
        }
      }
      // A ruled root the merge leaves deleted, on a restore or in the trash
      // is rendered in full in pieces from the commit on (3.): what its
      // first piece needs of the log is read here, with the entries merged
      // in, and stands for the log that commits, its version the dry
      // pass's. Should reading fail, the turn reads it.
      if (rule != nullptr) {
        auto live = store.persistence->get_document(root);
        VELK_STORE_TRY(live);
        if (renders_in_full(*merged, live.value().has_value())) {
          in_full_pieces.emplace(store, merged->plan.genesis, merged->plan.passed_over);
          if (!in_full_pieces->prepare(dry.run.logged, dry.run.row->luid)) in_full_pieces.reset();
        }
      }
    }

    // 3. The entries again and the merge, in the turn; a render longer than
    // a piece goes on in pieces, a turn each, the root's queue held until
    // the last.
    if (!one_writer.owns_lock()) one_writer.lock();
    Pass taken;
    bool changed = false;
    std::optional<StoreError> replay_failed;
    bool too_large = false;
    Result<std::monostate, StoreError> done = std::monostate{};
    bool pieces_follow = false;
    bool in_full = false;
    {
      CommitTurn turn(store, entries.payer);
      std::vector<RenderOp> ops;
      done = store.persistence->atomically([&]() -> Result<std::monostate, StoreError> {
        ops.clear();
        VELK_STORE_TRY(turn.clear_settled_marks());
        auto version = store.persistence->log_version(root);
        VELK_STORE_TRY(version);
        taken = take_entries(store, root, received_at, entries, end, fails);
        taken.version = version.value();
        if (beside && (taken.outcomes.size() != dry.outcomes.size() || taken.run.row != dry.run.row ||
                       taken.version != dry.version || hashes_of(taken.run.logged) != hashes_of(dry.run.logged) ||
                       taken.run.joined != dry.run.joined)) {
          changed = true;
          return err(StoreError(StoreError::NotFound{}));  // undoes the pass
        }
        if (merges(taken.run)) {
          if (!merged) {
            auto replayed = replay_run(store, taken.run, entries.reserve != nullptr, rule);
            if (!replayed) {
              replay_failed = replayed.error();
              return err(std::move(replayed).error());
            }
            merged = std::move(replayed).value();
            // Set aside as beside the turn, without what the span inserted
            // before (a replay more, in the turn): one that does not fit is
            // refused as over the bound.
            if (entries.reserve) {
              auto fits = entries.reserve(grows_at_most(*merged));
              if (!fits) return err(std::move(fits).error());
              if (!fits.value() && rule_needs(rule, taken.run) == LogRule::Need::Nothing) {
                too_large = true;
                return err(StoreError(StoreError::NotFound{}));  // undoes the pass
              }
            }
          }
          // A ruled root the merge deletes, or whose last entry counting is
          // a restore, or that is in the trash, is written as the whole log
          // gives it, in the turn: the trash keeps its replayed state, and
          // its row its own time. Its render in full takes the rule's answer
          // judged beside the turn: the log's version, the same as the dry
          // pass's, says no write of it came since. It goes out as made, in
          // pieces (InFullPieces), the first with the commit, read beside
          // the turn when the merge was.
          auto live = store.persistence->get_document(root);
          VELK_STORE_TRY(live);
          in_full = rule != nullptr && renders_in_full(*merged, live.value().has_value());
          if (!in_full || !taken.version) in_full_pieces.reset();
          Result<std::monostate, StoreError> written = std::monostate{};
          if (in_full && taken.version) {
            written = write_from_log_unrendered(store, root, taken.run.uid, merged->replayed, ops);
            if (!written) return written;
            if (!in_full_pieces) in_full_pieces.emplace(store, merged->plan.genesis, merged->plan.passed_over);
            auto first = in_full_pieces->next();
            if (!first) return err(std::move(first).error());
            if (first.value()) ops.insert(ops.end(), first.value()->begin(), first.value()->end());
          } else if (in_full) {
            written = write_from_log(store, root, taken.run.uid, merged->replayed, ops);
          } else {
            written = write_merge(store, root, *taken.run.row, *merged, taken.run.uid, ops);
          }
          if (!written) return written;
          VELK_STORE_TRY(turn.mark_unrendered(root, ops));
        }
        std::optional<bool> counted_changed;
        if (rule != nullptr && merged) counted_changed = merged->plan.counted_changed;
        return entries.settle(taken.outcomes, counted_changed);
      });
      if (done && in_full_pieces && !in_full_pieces->exhausted()) {
        pieces_follow = turn.render_in_pieces(root, std::move(ops));
      } else if (done && merged && !merged->held && !in_full) {
        pieces_follow = turn.render_in_pieces(root, std::move(ops));
      } else if (done) {
        turn.render(root, std::move(ops));
      }
    }
    if (changed) {
      moved();
      continue;
    }
    if (too_large) {
      for (std::size_t i = refused_from(taken, entries); i < entries.end; ++i) entries.over_bound(i);
      merged.reset();
      continue;
    }
    if (replay_failed) {
      failed(std::move(*replay_failed));
      continue;
    }
    if (!done) return err(std::move(done).error());
    // Remembered for the log as it now stands, before the pieces (the
    // root's writers go on between them): not remembered, the next entry,
    // the owner's edit among them, would have the whole log judged again.
    if (rule != nullptr && merges(taken.run)) {
      if (auto remembered = remember_stored_answer(store, root, *rule); !remembered) {
        std::fprintf(stderr, "[sync] log rule's answer not remembered: %s\n", remembered.error().display().c_str());
      }
    }
    if (pieces_follow && in_full_pieces) {
      merged.reset();
      render_pieces_amid_writers(store, root, *in_full_pieces, one_writer);
    } else if (pieces_follow) {
      MergePieces pieces(store, std::move(merged->plan), std::move(merged->rewinds), taken.run.row->luid);
      merged.reset();
      render_pieces_amid_writers(store, root, pieces, one_writer);
    }
    return std::move(taken.outcomes);
  }
}

}  // namespace velk::document::store_detail
