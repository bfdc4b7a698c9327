// What the entries a pulled reply stored lift, slice after slice: an entry
// a later slice refuses for what an earlier one stored (its signer, say)
// waits for nothing that is still to come, so each slice lifts the
// refusals waiting on all the reply stored, not on its own entries alone.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/store.h"

namespace velk::document::store_detail {

class StoredByReply {
 public:
  // A root whose entries were judged beside the turn (a run of a root with
  // a log rule, which judges its whole log there), with its verdict: they
  // changed which entries of the log count.
  using Judged = std::pair<Hash, bool>;

  // The roots whose refusals lift once `more` (root -> the entries applied)
  // is stored beside what the reply stored before (roots_that_lift). Inside
  // the turn: a root found to lift before is not judged again, nor is
  // `judged`'s, whose verdict counts for its earlier entries too.
  Result<std::set<Hash>, StoreError> lifting_with(const DocumentStore& store, std::map<Hash, std::vector<Hash>> more,
                                                  const std::optional<Judged>& judged = std::nullopt) const;

  // Once the slice or run that stored `more` commits, with what
  // lifting_with gave it (`lifting`).
  void add(const std::map<Hash, std::vector<Hash>>& more, const std::set<Hash>& lifting,
           const std::optional<Judged>& judged = std::nullopt);

 private:
  // The entries applied, by root, of the roots not found to lift.
  std::map<Hash, std::vector<Hash>> entries_;
  // The roots found to lift: they lift in every later slice.
  std::set<Hash> lifting_;
};

}  // namespace velk::document::store_detail
