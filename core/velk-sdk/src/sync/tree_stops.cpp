/*
 * Turns reports of stopped sync trees into log lines and keeps the table of trees that are stopped
 * now. The text functions only read a report, while StoppedTrees holds its reports and a changed
 * flag together under one lock. An update that alters the table raises the flag, and take_changed
 * lowers it as it hands out a copy, so a run of updates can be published once.
 */
#include "velk/sdk/sync/tree_stops.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "velk/sdk/peer_address.h"

namespace velk::sdk::sync {
namespace {

constexpr std::size_t kRootHexDigits = 12;
constexpr std::size_t kIdPrefixBytes = 6;
constexpr const char* kStoppedLockPoisoned = "stopped lock poisoned";

// Shortens an id to its first 6 bytes, which print as 12 hex digits; a shorter id is printed
// whole, and an empty one gives empty text.
std::string id_prefix_hex(const std::vector<std::uint8_t>& id) {
  const std::size_t n = std::min(id.size(), kIdPrefixBytes);
  return hex_encode(Bytes(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(n)));
}

}  // namespace

std::string tree_stopped_line(const SyncStopReport& report, const ContactName& contact_name) {
  const std::string signer = report.signer_id ? id_prefix_hex(*report.signer_id) : "-";
  std::string identity = id_prefix_hex(report.uid);
  if (contact_name) {
    const auto name = contact_name(report.uid);
    identity = name ? fmt::format("{}({})", identity, *name)
                    : fmt::format("{}(not a contact here)", identity);
  }
  if (report.why == SyncStopReport::Why::OverBound) {
    return fmt::format("[sync] tree {} stopped at {}: identity {} is over its store bound — its new entries are refused",
                       report.root.hex().substr(0, kRootHexDigits), split_peer_key(report.peer, contact_name), identity);
  }
  return fmt::format(
      "[sync] tree {} stopped at {}: no pubkey for signer {} of identity {} — sync resumes when "
      "that identity's updated cert reaches us",
      report.root.hex().substr(0, kRootHexDigits), split_peer_key(report.peer, contact_name),
      signer, identity);
}

void print_tree_stopped(const SyncStopReport& report, const ContactName& contact_name) {
  std::string lines = tree_stopped_line(report, contact_name) + "\n";
  // The count includes the tree named in the first line, so a count of 5 adds "4 more trees".
  if (report.count > 1) {
    lines += fmt::format("[sync] {} more trees stopped at {} in this run\n", report.count - 1,
                         split_peer_key(report.peer, contact_name));
  }
  std::fputs(lines.c_str(), stderr);
}

// A row is found by luid, root and peer together. A report adds or replaces that row and no report
// clears it; the full list comes back only when the table changed.
std::optional<std::vector<SyncStopReport>> StoppedTrees::update(
    const std::vector<std::uint8_t>& luid, const document::Hash& root, std::string_view peer,
    std::optional<SyncStopReport> report) {
  auto table = stopped_.lock_or_panic(kStoppedLockPoisoned);
  auto& stopped = table->reports;
  const auto it = std::find_if(stopped.begin(), stopped.end(), [&](const SyncStopReport& r) {
    return r.luid == luid && r.root == root && r.peer == peer;
  });
  if (it == stopped.end()) {
    // Clearing a row that is not there changes nothing, and a full table takes no new row, though
    // rows already in it can still be replaced or cleared.
    if (!report || stopped.size() >= kMaxStoppedTrees) return std::nullopt;
    stopped.push_back(std::move(*report));
  } else if (!report) {
    stopped.erase(it);
  } else if (*it == *report) {
    return std::nullopt;
  } else {
    *it = std::move(*report);
  }
  table->changed = true;
  return stopped;
}

std::optional<std::vector<SyncStopReport>> StoppedTrees::take_changed() {
  auto table = stopped_.lock_or_panic(kStoppedLockPoisoned);
  if (!table->changed) return std::nullopt;
  table->changed = false;
  return table->reports;
}

std::vector<SyncStopReport> StoppedTrees::list() {
  return stopped_.lock_or_panic(kStoppedLockPoisoned)->reports;
}

}  // namespace velk::sdk::sync
