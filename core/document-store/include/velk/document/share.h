// Share settings and access keys: who may see a document. Pure functions;
// none of them fails. Document::share_inherits_parent and
// Document::is_shared_with are declared with Document.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/document/document.h"
#include "velk/document/hooks.h"
#include "velk/document/persistence.h"
#include "velk/document/type_info.h"

namespace velk::document {

// Whether a sync peer may see the document: the wildcard peer "*", the
// author, the owner, a public document, or a listed user.
bool share_allows_peer(std::span<const std::uint8_t> peer, std::span<const std::uint8_t> owner,
                       const Document& document);

// Whether one of `tokens` is listed in the document's share tokens.
bool share_token_matches(const std::vector<std::string>& tokens, const Document& document);

// The members listed in the document's `field.field` array, or none.
std::optional<std::vector<Member>> members_from_array(const Document& document,
                                                      const MembersField& field);

// Keys a document with members grants: "{kind}_{hex}" or one per role.
std::vector<std::string> member_access_keys(bool has_members, std::string_view kind,
                                            const Hash& id, const std::vector<std::string>& roles);

// Keys a member with `role` holds: its role and every weaker one.
std::vector<std::string> role_access_keys(const std::optional<std::string>& role,
                                          std::string_view kind, const Hash& id,
                                          const std::vector<std::string>& roles);

bool keys_intersect(const std::vector<std::string>& a, const std::vector<std::string>& b);

// rules["$child"][child_type] when both are maps.
std::optional<cbor::Value> child_type_rules(const cbor::Value& rules, std::string_view child_type);

// The record a sync server hands to a peer for one log entry.
struct PeerLogEntry {
  Hash hash;
  Bytes data;
  std::int64_t time = 0;
  std::optional<std::int64_t> received_at;  // "receivedAt"
  std::optional<std::vector<Signature>> signatures;  // "signed"

  static PeerLogEntry from_log_entry(const LogEntry& entry);
  bool operator==(const PeerLogEntry&) const = default;
};

}  // namespace velk::document
