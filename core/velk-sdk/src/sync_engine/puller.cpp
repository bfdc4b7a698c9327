#include "velk/sdk/sync_engine/puller.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <vector>

#include "velk/document/store_ops/held_against_bound.h"
#include "velk/document/store_ops/inject.h"
#include "velk/sdk/executor.h"
#include "velk/sdk/sync_engine/sync_engine.h"
#include "velk/sdk/sync_engine/sync_log.h"

namespace velk::sdk {

namespace {

using document::Hash;
using document::PulledEntryOutcome;
using sync::SyncStopReport;

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::string short_root(const Hash& root) { return root.hex().substr(0, 12); }

cbor::Value hash_value(const Hash& h) {
  return cbor::Value::bytes(Bytes(h.bytes().begin(), h.bytes().end()));
}

struct RunState {
  std::shared_ptr<SyncEngine> engine;
  std::string key;
  Bytes uid;
  std::shared_ptr<PeerClient> client;
  bool changed = false;
  std::size_t applied = 0;  // entries stored in this run so far
  int stranger_requests = 0;  // made to learn signers of other identities
  // The stops this run met, by kind: the first of each, counting the rest.
  // They are reported once, at the end of the run.
  std::map<SyncStopReport::Why, SyncStopReport> stops;
  void note_stop(SyncStopReport report) {
    auto [it, first] = stops.try_emplace(report.why, std::move(report));
    if (!first) ++it->second.count;
  }
  // The signature checks this peer's entries may still fail in this run.
  std::shared_ptr<document::CheckBudget> checks = std::make_shared<document::CheckBudget>();
  document::PulledFrom from() const { return {client->remote_uid(), checks}; }
  // The engine's cursor generation of this peer when the run began: after a
  // start over the run moves no cursor, and the run that the start over
  // asked for offers everything again. Under the session lock.
  std::uint64_t generation = 0;
  bool may_move_cursors() const { return engine->cursor_generation(client->remote_uid()) == generation; }
};

// Makes the signers of `identities` known, when it can; true when it stored
// anything.
using LearnSigners = std::function<bool(const std::vector<Bytes>& identities)>;

// What a batch does on an UnknownSigner outcome, or (passing the entry) an
// OverBound one.
using OnUnknownSigner = std::function<void(const sync::LogEntry&, const PulledEntryOutcome&)>;
enum class AtUnknownSigner { GoOn, Stop };

// A reply, and the signatures of its entries checked while it waited.
struct Page {
  Result<cbor::Value, std::string> reply;
  document::CheckedSignatures checked;
};

// The pages of one phase. While a page is being stored, the next one is
// already asked for from where this page ends, and its signatures are
// checked; it is used only when the stored page moved the cursor exactly
// there, so the requests and cursors are those of asking one page after
// another, without waiting for the peer or the checks between pages. Once a
// page turns out to hold only entries this node had (a peer offering back
// what it was sent), the pages after it are not checked ahead: their checks
// would be calls to the core for nothing.
class Pages {
 public:
  Pages(const RunState& run, std::string op, std::function<cbor::Value(int64_t)> args)
      : run_(run), op_(std::move(op)), args_(std::move(args)) {}

  // Every request these pages make, asked ahead or not, takes one of
  // `limit` counted in `used` (shared by several Pages).
  void limit_to(int& used, int limit) {
    used_ = &used;
    limit_ = limit;
  }

  // The page from `cursor` can be had: asked ahead already, or within the
  // limit.
  bool can_have(int64_t cursor) const { return (ahead_ && ahead_->from == cursor) || may_ask(); }

  // The page from `cursor`.
  Page from(int64_t cursor) {
    auto ahead = std::move(ahead_);
    ahead_.reset();
    if (ahead && ahead->from == cursor) {
      auto joined = ahead->page.get();
      if (!joined) return Page{err("join: " + joined.error().text), {}};
      return std::move(joined).value();
    }
    count_request();
    return Page{run_.client->request(op_, args_(cursor)), {}};
  }

  // Whether the page just stored held only entries this node had.
  void stored(bool all_known) { check_ahead_ = !all_known; }

  // Asks for the page after `entries`, a reply to the request from `since`,
  // when they may move the cursor.
  void ask_ahead_after(const std::vector<sync::LogEntry>& entries, int64_t since) {
    if (!entries.empty() && entry_cursor(entries.back()) > since) ask_ahead(entry_cursor(entries.back()));
  }

 private:
  // Starts the request for the page from `cursor` on the runtime's blocking
  // pool. A reply that turns out not to be wanted is left to its job.
  void ask_ahead(int64_t cursor) {
    if (!may_ask()) return;
    count_request();
    ahead_.emplace(Ahead{cursor, run_.engine->runtime().spawn_blocking(
                                     [client = run_.client, store = run_.engine->store(), op = op_,
                                      args = args_(cursor), check = check_ahead_, from = run_.from()]() mutable {
                                       Page page{client->request(op, std::move(args)), {}};
                                       if (!page.reply || !check) return page;
                                       if (auto entries = sync::decode_sync_items(*page.reply)) {
                                         page.checked = document::check_signatures_ahead(*store, *entries, from);
                                       }
                                       return page;
                                     })});
  }

  bool may_ask() const { return used_ == nullptr || *used_ < limit_; }
  void count_request() {
    if (used_ != nullptr) ++*used_;
  }

  struct Ahead {
    int64_t from;
    std::future<JoinResult<Page>> page;
  };
  const RunState& run_;
  std::string op_;
  std::function<cbor::Value(int64_t)> args_;
  std::optional<Ahead> ahead_;
  bool check_ahead_ = true;
  int* used_ = nullptr;
  int limit_ = 0;
};

// The entries of one reply, taken in one store transaction. Their
// signatures are all checked before any of them is stored, where taken one
// at a time each would be checked after those before it: an entry whose
// signer came with the reply (a device's signer in the identity's document,
// the device's work after it) was unknown only for that. Others had a
// signer unknown only because its identity's document had not come yet;
// `learn`, when given, fetches those. So when the reply or `learn` stored
// something, the reply's entries from the first unknown signer on that were
// not stored are taken once more, and their second outcome counts.
std::vector<PulledEntryOutcome> take_reply(const RunState& run, const std::vector<sync::LogEntry>& entries,
                                           const Page& page, AtUnknownSigner at_unknown, const LearnSigners& learn) {
  using Kind = PulledEntryOutcome::Kind;
  const bool stop = at_unknown == AtUnknownSigner::Stop;
  const document::PulledFrom from = run.from();
  auto outcomes = document::inject_pulled_entries(*run.engine->store(), run.uid, entries, stop, &page.checked, from);
  const auto is = [](Kind kind) { return [kind](const PulledEntryOutcome& o) { return o.kind == kind; }; };
  const auto unknown = std::find_if(outcomes.begin(), outcomes.end(), is(Kind::UnknownSigner));
  if (unknown == outcomes.end()) return outcomes;
  bool stored = std::any_of(outcomes.begin(), outcomes.end(), is(Kind::Applied));
  if (learn) {
    std::vector<Bytes> identities;  // each once
    for (const auto& o : outcomes) {
      if (is(Kind::UnknownSigner)(o) && std::find(identities.begin(), identities.end(), o.uid) == identities.end()) {
        identities.push_back(o.uid);
      }
    }
    stored = learn(identities) || stored;
  }
  if (!stored) return outcomes;
  const auto first = static_cast<std::size_t>(unknown - outcomes.begin());
  std::vector<std::size_t> again;  // entries not stored, or not reached, from `first` on
  std::vector<sync::LogEntry> retried;
  for (std::size_t i = first; i < entries.size(); ++i) {
    if (i < outcomes.size() && !is(Kind::UnknownSigner)(outcomes[i]) && !is(Kind::Dropped)(outcomes[i])) continue;
    again.push_back(i);
    retried.push_back(entries[i]);
  }
  const auto second = document::inject_pulled_entries(*run.engine->store(), run.uid, retried, stop, nullptr, from);
  std::vector<PulledEntryOutcome> merged(outcomes.begin(), outcomes.begin() + static_cast<std::ptrdiff_t>(first));
  for (std::size_t i = first, k = 0; i < entries.size(); ++i) {
    if (k < again.size() && again[k] == i) {
      if (k == second.size()) break;  // the second take stopped before it
      merged.push_back(second[k++]);
    } else {
      merged.push_back(outcomes[i]);
    }
  }
  return merged;
}

// The outcomes of a reply move the cursor entry by entry, in reply order, as
// if each had been injected alone. `pages` learns whether every entry was
// there already.
int64_t run_batch(RunState& run, const std::vector<sync::LogEntry>& entries, const Page& page, Pages& pages,
                  BatchCursor& cursor, AtUnknownSigner at_unknown, const OnUnknownSigner& on_unknown,
                  const LearnSigners& learn = {}) {
  const auto outcomes = take_reply(run, entries, page, at_unknown, learn);
  bool all_known = !outcomes.empty();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    cursor.see(entry_cursor(entries[i]));
    // An entry refused before and refused again unchecked is as good as known.
    if (outcomes[i].kind != PulledEntryOutcome::Kind::AlreadyKnown &&
        outcomes[i].kind != PulledEntryOutcome::Kind::Refused) {
      all_known = false;
    }
    switch (outcomes[i].kind) {
      case PulledEntryOutcome::Kind::Applied:
        run.changed = true;
        ++run.applied;
        break;
      case PulledEntryOutcome::Kind::AlreadyKnown: break;
      case PulledEntryOutcome::Kind::Dropped: cursor.held = true; break;
      // Refused: holding the cursor would stop every entry after it. Should
      // the refusal be lifted, the cursors start over and it comes again.
      case PulledEntryOutcome::Kind::Refused: break;
      case PulledEntryOutcome::Kind::UnknownSigner:
      case PulledEntryOutcome::Kind::OverBound: on_unknown(entries[i], outcomes[i]); break;
    }
  }
  pages.stored(all_known);
  return cursor.result();
}

// Whether the root's genesis is in this node's log.
bool root_is_stored(const RunState& run, const Hash& root) {
  auto genesis = run.engine->store()->persistence->get_log_entry(root);
  return genesis && genesis->has_value();
}

// The stop a pull of `root` that met no stop leaves: a contact over its bound
// is filed under its identity document's root, which is pulled every run
// with nothing refused; it stays in view while the contact is still full,
// as the store's bound check weighs it: by its charge and what is held
// against its bound beside.
std::optional<SyncStopReport> stop_kept_after_clean_pull(const RunState& run, const Hash& root) {
  const auto& store = *run.engine->store();
  const auto& bound = store.contact_bound;
  for (auto& report : run.engine->stopped()) {
    if (report.luid != run.uid || report.root != root || report.peer != run.key ||
        report.why != SyncStopReport::Why::OverBound) {
      continue;
    }
    auto used = store.persistence->contact_usage(report.uid);
    if (!used) continue;
    if (used->documents >= bound.documents || used->bytes >= bound.bytes ||
        document::held_against_bound(store, report.uid) >= bound.bytes - used->bytes) {
      return report;
    }
  }
  return std::nullopt;
}

SyncStopReport stop_report(const RunState& run, const PulledEntryOutcome& outcome, const Hash& root) {
  const auto why = outcome.kind == PulledEntryOutcome::Kind::OverBound ? SyncStopReport::Why::OverBound
                                                                        : SyncStopReport::Why::UnknownSigner;
  return SyncStopReport{run.uid, run.key, outcome.uid, outcome.signer_id, root, why};
}

cbor::Value discover_args(int64_t since, const std::vector<std::string>& types) {
  cbor::Array args{cbor::Value::integer(since)};
  if (!types.empty()) {
    cbor::Array names;
    for (const auto& t : types) names.push_back(cbor::Value::text(t));
    cbor::Map opts;
    opts.emplace_back(cbor::Value::text("types"), cbor::Value::array(std::move(names)));
    args.push_back(cbor::Value::map(std::move(opts)));
  }
  return cbor::Value::array(std::move(args));
}

// Where one request left a cursor, and whether to ask again from there: a
// reply holds what fits one frame (reply_budget.h), so one that moved the
// cursor with nothing held may have left more behind.
struct Step {
  int64_t cursor;
  bool again;
};

// Requests of one phase (discover, or the pull of one root) in one run: a peer
// that keeps moving the cursor cannot hold a run forever; what it still has
// comes with the next run.
constexpr int kMaxRequestsPerPhase = 1000;
// Requests of one run that pull the documents of identities neither this
// node's own nor its contacts, to learn their signers: a discover page may
// name any number of made-up ones.
constexpr int kStrangerRequestsPerRun = 16;

enum class Learning { Contact, Stranger };
bool pull_root(RunState& run, const Hash& root, Learning learning = Learning::Contact);

bool is_stranger(const RunState& run, const Bytes& uid) {
  const auto& is_contact = run.engine->options().is_contact;
  return uid != run.uid && !(is_contact && is_contact(uid));
}

Step discover_once(RunState& run, Pages& pages, int64_t last_discover) {
  auto page = pages.from(last_discover);
  auto& reply = page.reply;
  if (!reply) {
    print_line(fmt::format("[sync] discover failed: {}", reply.error()));
    return {last_discover, false};
  }
  auto entries = sync::decode_sync_items(*reply);
  if (!entries) {
    print_line(fmt::format("[sync] discover decode failed: {}", entries.error()));
    entries = std::vector<sync::LogEntry>{};
  }
  if (!entries->empty() && sync_log_enabled()) {
    print_line(fmt::format("[sync] discover returned {} items", entries->size()));
  }
  pages.ask_ahead_after(*entries, last_discover);
  BatchCursor cursor(last_discover);
  // A discover-phase stop is reported only: the entry is no tree of ours
  // yet, and the cursor passes it. So the documents of the identities whose
  // signers were unknown are pulled first (an identity's document has its
  // uid as its root): a contact just added, or a device that joined after
  // one of its identity's devices was removed, often lacks only that.
  const LearnSigners learn = [&run](const std::vector<Bytes>& identities) {
    const std::size_t before = run.applied;
    for (const Bytes& uid : identities) {
      const auto learning = is_stranger(run, uid) ? Learning::Stranger : Learning::Contact;
      if (learning == Learning::Stranger && run.stranger_requests >= kStrangerRequestsPerRun) continue;
      if (auto root = Hash::from_bytes(uid)) (void)pull_root(run, *root, learning);
    }
    return run.applied > before;
  };
  const int64_t result = run_batch(
      run, *entries, page, pages, cursor, AtUnknownSigner::GoOn,
      [&](const auto& entry, const auto& outcome) {
        run.note_stop(stop_report(run, outcome, entry.hash));
        // The sync status keeps a contact over its bound in view: one stop
        // per contact, under its identity document's root (its uid).
        if (outcome.kind == PulledEntryOutcome::Kind::OverBound) {
          const Hash contact = Hash::from_bytes(outcome.uid).value_or(entry.hash);
          run.engine->update_stopped(run.uid, contact, run.key, stop_report(run, outcome, contact));
        }
      },
      learn);
  return {result, !cursor.held && result > last_discover};
}

int64_t discover_phase(RunState& run, int64_t last_discover) {
  Pages pages(run, "document.discover",
              [types = run.engine->types()](int64_t since) { return discover_args(since, types); });
  Step step{last_discover, true};
  for (int n = 0; step.again && n < kMaxRequestsPerPhase; ++n) step = discover_once(run, pages, step.cursor);
  return step.cursor;
}

// One pull of `root` from `since`; nothing when the request failed and the
// remaining roots must wait. `has_row`: a cursor of the root is stored.
std::optional<Step> pull_once(RunState& run, Pages& pages, const Hash& root, int64_t since, bool& has_row,
                              Learning learning) {
  auto page = pages.from(since);
  auto& reply = page.reply;
  if (!reply) {
    print_line(fmt::format("[sync] pull {} failed: {}", short_root(root), reply.error()));
    return std::nullopt;
  }
  auto entries = sync::decode_sync_items(*reply);
  if (!entries) {
    print_line(fmt::format("[sync] pull {} decode failed: {}", short_root(root), entries.error()));
    return Step{since, false};
  }
  pages.ask_ahead_after(*entries, since);
  BatchCursor cursor(since);
  std::optional<SyncStopReport> stop;
  const int64_t result = run_batch(run, *entries, page, pages, cursor, AtUnknownSigner::Stop,
                                   [&](const auto&, const auto& outcome) {
                                     const bool over = outcome.kind == PulledEntryOutcome::Kind::OverBound;
                                     // An unknown signer's stop stands over a contact over its bound.
                                     if (!over || !stop) stop = stop_report(run, outcome, root);
                                     run.note_stop(stop_report(run, outcome, root));
                                     if (!over) cursor.held = true;
                                   });
  if (!stop) stop = stop_kept_after_clean_pull(run, root);
  // A stranger's tree that this node does not hold may be made up: its stop
  // is reported but not listed, or a peer could fill the list for good with
  // trees no clean pull will ever clear.
  if (learning == Learning::Contact || has_row || root_is_stored(run, root)) {
    run.engine->update_stopped(run.uid, root, run.key, std::move(stop));
  }
  // A cursor is kept only for a tree this node holds: a peer could name
  // any number of made-up roots, each of which would leave a row behind.
  // After a start over the run moves no cursor: the check and the write are
  // one step under the lock the start over takes.
  if (result > since && (has_row || root_is_stored(run, root))) {
    auto sessions = run.engine->lock_sessions();
    if (run.may_move_cursors()) {
      run.engine->progress().set(run.uid, root, run.key, result);
      has_row = true;
    }
  }
  return Step{result, !cursor.held && result > since};
}

// False when a request failed and the remaining roots must wait.
bool pull_root(RunState& run, const Hash& root, Learning learning) {
  Pages pages(run, "document.pull", [root](int64_t since) {
    return cbor::Value::array({hash_value(root), cbor::Value::integer(since)});
  });
  Step step{run.engine->progress().get(run.uid, root, run.key), true};
  bool has_row = step.cursor > 0;  // the store holds a cursor for this root
  if (learning == Learning::Stranger) pages.limit_to(run.stranger_requests, kStrangerRequestsPerRun);
  for (int n = 0; step.again && n < kMaxRequestsPerPhase; ++n) {
    if (!pages.can_have(step.cursor)) break;
    const auto next = pull_once(run, pages, root, step.cursor, has_row, learning);
    if (!next) return false;
    step = *next;
  }
  return true;
}

void pull_run(const std::shared_ptr<SyncEngine>& engine, const std::string& key) {
  // Refusals lifted since the last run (a local change may lift them) make
  // this run start over.
  engine->start_over_if_refusals_lifted();
  RunState run;
  run.engine = engine;
  run.key = key;
  int64_t last_discover = 0;
  {
    auto sessions = engine->lock_sessions();
    auto it = sessions->find(key);
    if (it == sessions->end()) return;
    run.uid = it->second.uid;
    run.client = it->second.client;
    run.generation = engine->cursor_generation(run.client->remote_uid());
    last_discover = it->second.last_discover;
  }
  if (sync_log_enabled()) {
    print_line(fmt::format("[sync] pull from {} (last_discover={})",
                           sync::split_peer_key(key, engine->options().contact_name), last_discover));
  }
  const int64_t discovered = discover_phase(run, last_discover);
  if (discovered > last_discover) {
    auto sessions = engine->lock_sessions();
    auto it = sessions->find(key);
    if (it != sessions->end() && run.may_move_cursors()) it->second.last_discover = discovered;
  }
  const auto roots = engine->options().roots ? engine->options().roots(run.uid)
                                             : std::vector<Hash>{};
  for (const auto& root : roots) {
    if (!pull_root(run, root)) break;
  }
  for (auto& [why, report] : run.stops) engine->report_stopped(std::move(report));
  engine->publish_stopped();
  engine->start_over_if_refusals_lifted();
  engine->progress().flush();
  if (engine->options().on_pulled) engine->options().on_pulled(run.changed);
}

}  // namespace

void BatchCursor::see(int64_t c) {
  if (last && *last == c) return;
  if (!held && last) committed = *last;
  last = c;
}

int64_t entry_cursor(const sync::LogEntry& entry) {
  return entry.received_at ? *entry.received_at : entry.time;
}

void pull_from_peer(const std::shared_ptr<SyncEngine>& engine, const std::string& key) {
  while (true) {
    pull_run(engine, key);
    auto sessions = engine->lock_sessions();
    auto it = sessions->find(key);
    if (it == sessions->end()) return;
    if (!it->second.again) {
      it->second.running = false;
      return;
    }
    it->second.again = false;
  }
}

}  // namespace velk::sdk
