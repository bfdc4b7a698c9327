/*
 * Keeps, per root, the entries a reply stored, until the root is found to lift or is judged whole.
 * lifting_with reads that state without changing it and returns the full set; add then records the
 * outcome, so a slice that is never added leaves no trace here.
 */
#include "reply_lifting.h"

#include "refusal_notes.h"
#include "support.h"

namespace velk::document::store_detail {

Result<std::set<Hash>, StoreError> StoredByReply::lifting_with(const DocumentStore& store,
                                                               std::map<Hash, std::vector<Hash>> more,
                                                               const std::optional<Judged>& judged) const {
  for (const auto& [root, hashes] : entries_) {
    auto& all = more[root];
    all.insert(all.begin(), hashes.begin(), hashes.end());
  }
  // Erased after the merge above, so a settled root's earlier entries go too and roots_that_lift
  // never sees it; its verdict is put back below.
  for (const Hash& root : lifting_) more.erase(root);
  if (judged) more.erase(judged->first);
  auto lifting = roots_that_lift(store, more);
  VELK_STORE_TRY(lifting);
  lifting.value().insert(lifting_.begin(), lifting_.end());
  if (judged && judged->second) lifting.value().insert(judged->first);
  return lifting;
}

void StoredByReply::add(const std::map<Hash, std::vector<Hash>>& more, const std::set<Hash>& lifting,
                        const std::optional<Judged>& judged) {
  for (const auto& [root, hashes] : more) {
    auto& all = entries_[root];
    all.insert(all.end(), hashes.begin(), hashes.end());
  }
  // Judged whole: what it lifts is in `lifting`; what it does not never
  // lifts with the entries the reply stored so far.
  if (judged) entries_.erase(judged->first);
  for (const Hash& root : lifting) {
    entries_.erase(root);
    lifting_.insert(root);
  }
}

}  // namespace velk::document::store_detail
