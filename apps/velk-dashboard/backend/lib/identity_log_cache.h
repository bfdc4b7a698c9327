// The identity rule's answers (identity_answer.h), remembered per version of
// a root's log as ds.db holds it (PersistenceBackend::log_version): the
// signature check of each identity entry, the store's replay of each entry it
// takes and the signer push all read it, and replaying the log for each made
// taking N entries cost N whole replays. A version stands for one content of
// the log, never given again, so an answer never outlives the log it was
// found for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "identity_answer.h"
#include "velk/document/log_rule.h"
#include "velk/document/store.h"

namespace velk::dashboard::identity_rule {

// An answer, with the entries logged since that changed nothing of it.
class RememberedIdentityLog final : public document::RememberedLog {
 public:
  explicit RememberedIdentityLog(std::shared_ptr<const Answer> answer) : answer_(std::move(answer)) {}

  bool changes_nothing(const document::Hash& hash) const override;
  std::shared_ptr<const document::RememberedLog> with_inert(const document::LogEntry& entry) const override;
  std::shared_ptr<const document::RememberedLog> with_last(const document::PlacedEntry& placed) const override;
  bool counted_as_last(const document::Hash& hash) const override;
  bool stays_passed_over(const document::Hash& hash) const override;

  // What the log says of its signers: what the entries logged since the
  // answer changed nothing of.
  const std::map<Bytes, SignerFate>& signers() const { return answer_->history.signers; }
  const std::map<Bytes, Bytes>& named() const { return answer_->history.named; }
  // Every signer the log names that it leaves not current.
  std::set<Bytes> removed() const;
  // Every entry of the log that does not count.
  std::set<document::Hash> passed_over() const;

 private:
  struct Inert {
    document::Hash hash;
    std::shared_ptr<const Inert> before;
  };
  RememberedIdentityLog(std::shared_ptr<const Answer> answer, std::shared_ptr<const Inert> inert,
                        std::optional<document::Hash> last)
      : answer_(std::move(answer)), inert_(std::move(inert)), last_(std::move(last)) {}

  std::shared_ptr<const Answer> answer_;
  std::shared_ptr<const Inert> inert_;  // the last logged first
  // The latest entry logged as the log's last (with_last), which counts:
  // what the next reply's check of what counted asks of.
  std::optional<document::Hash> last_;
};

// The answer remembered for `root`'s log at `version`; none when none is.
std::shared_ptr<const RememberedIdentityLog> remembered_answer(const document::Hash& root, std::int64_t version);
void remember_answer(const document::Hash& root, std::int64_t version,
                     std::shared_ptr<const RememberedIdentityLog> answer);

// The answer for `log` (a root's log) walked, remembered under `version`
// when that is the version of the log as stored; null when it has none
// (answer_log), remembering nothing.
std::shared_ptr<const RememberedIdentityLog> answer_of(const document::LogWalk& log,
                                                       const document::EntryAllowed& allowed,
                                                       std::optional<std::int64_t> version);
// The same for `merge_ordered` (a root's log, not empty) held whole.
std::shared_ptr<const RememberedIdentityLog> answer_of(const std::vector<document::LogEntry>& merge_ordered,
                                                       const document::EntryAllowed& allowed,
                                                       std::optional<std::int64_t> version);

// The answer for the log of `root` as `store` holds it now; null when it
// holds no log of it, an error when the log could not be read (a caller
// that remembers what it built from the answer must not take that for an
// empty log). Remembered under the log's version only when no entry was
// stored while the log was read.
document::PersistenceResult<std::shared_ptr<const RememberedIdentityLog>> stored_answer(
    const document::DocumentStore& store, const document::Hash& root);

}  // namespace velk::dashboard::identity_rule
