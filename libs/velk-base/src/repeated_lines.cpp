/*
 * Collapses repeated failures into counts, with one list entry per subject and a hash index of
 * iterators into that list. Both must change together. note decides between a full line and a
 * count, and write_count emits the tally and restarts the interval.
 */
#include "velk/base/repeated_lines.h"

#include <utility>

namespace velk {

// A limit of 0 becomes 1, since note would otherwise take the front of an empty list.
RepeatedLines::RepeatedLines(Sink sink, Clock clock, std::uint64_t interval_ms, std::size_t max_subjects)
    : sink_(std::move(sink)), clock_(std::move(clock)), interval_ms_(interval_ms),
      max_subjects_(max_subjects == 0 ? 1 : max_subjects) {}

void RepeatedLines::write_count(Entry& entry, std::uint64_t now) {
  if (entry.counted > 0) {
    const std::uint64_t seconds = (now - entry.last_line_ms) / 1000;
    sink_(entry.kind + " — repeated " + std::to_string(entry.counted) + (entry.counted == 1 ? " more time" : " more times") +
          " in " + std::to_string(seconds) + " s");
  }
  entry.counted = 0;
  entry.last_line_ms = now;
}

bool RepeatedLines::note(std::string_view subject, std::string_view kind) {
  const std::uint64_t now = clock_();
  auto found = by_subject_.find(std::string(subject));
  if (found != by_subject_.end()) {
    Entry& entry = *found->second;
    if (entry.kind != kind) {
      write_count(entry, now);
      entry.kind = std::string(kind);
      return true;
    }
    // Counted before the interval test, so a count line includes the occurrence that triggers it.
    ++entry.counted;
    if (now - entry.last_line_ms >= interval_ms_) write_count(entry, now);
    return false;
  }
  if (entries_.size() >= max_subjects_) {
    Entry& oldest = entries_.front();
    write_count(oldest, now);
    // The index entry goes first, because oldest refers into the node that pop_front destroys.
    by_subject_.erase(oldest.subject);
    entries_.pop_front();
  }
  entries_.push_back(Entry{std::string(subject), std::string(kind), 0, now});
  by_subject_.emplace(std::string(subject), std::prev(entries_.end()));
  return true;
}

void RepeatedLines::write(std::string_view subject, std::string_view kind) {
  if (note(subject, kind)) sink_(std::string(kind));
}

void RepeatedLines::settle(std::string_view subject) {
  auto found = by_subject_.find(std::string(subject));
  if (found == by_subject_.end()) return;
  write_count(*found->second, clock_());
  entries_.erase(found->second);
  by_subject_.erase(found);
}

}  // namespace velk
