// RepeatedLines: log lines that a failure met again and again would repeat
// (a peer dialling every few seconds, a network that stays down, a peer's
// entries refused entry after entry) are written once, then counted.
//
// Per subject (the peer or endpoint a line is about), the first occurrence
// of a kind of failure is the caller's to write in full; later occurrences
// of the same kind are counted. One line with the count, "<kind> — repeated
// N more times in S s", is written when
//   - the subject's failure changes kind (the count of the old kind first,
//     then the new kind is written in full),
//   - the subject's trouble ends (settle),
//   - or with the first occurrence at least `interval` after the subject's
//     last line: a failure that goes on shows every interval, never more.
// There is no timer: a count whose subject goes quiet waits for its next
// occurrence, a settle, or the subject's eviction.
//
// At most `max_subjects` are kept; the oldest goes first, its count written.
// Not thread-safe: one owner thread, or the owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velk {

class RepeatedLines {
 public:
  using Sink = std::function<void(const std::string& line)>;
  using Clock = std::function<std::uint64_t()>;  // milliseconds, never going back

  RepeatedLines(Sink sink, Clock clock, std::uint64_t interval_ms, std::size_t max_subjects);
  // The index points into the list: moves keep it, copies would not.
  RepeatedLines(const RepeatedLines&) = delete;
  RepeatedLines& operator=(const RepeatedLines&) = delete;
  RepeatedLines(RepeatedLines&&) = default;
  RepeatedLines& operator=(RepeatedLines&&) = default;

  // Counts one occurrence of `kind` for `subject`. True when it is to be
  // written in full now (its first, or the first after another kind); the
  // caller writes it. False when it was counted (a count line may have
  // gone out).
  bool note(std::string_view subject, std::string_view kind);
  // note(), writing `kind` itself as the line when it is written in full.
  void write(std::string_view subject, std::string_view kind);
  // The subject's trouble is over: its count, if any, is written, and its
  // next failure is written in full.
  void settle(std::string_view subject);

 private:
  struct Entry {
    std::string subject;
    std::string kind;
    std::uint64_t counted = 0;      // since `last_line_ms`
    std::uint64_t last_line_ms = 0;  // when the subject's last line went out
  };
  void write_count(Entry& entry, std::uint64_t now);

  Sink sink_;
  Clock clock_;
  std::uint64_t interval_ms_;
  std::size_t max_subjects_;
  std::list<Entry> entries_;  // oldest subject first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_subject_;
};

}  // namespace velk
