// The page's channels: "__CHANNEL__:<n>" references handed to the backend,
// and the ordered delivery of the backend's bytes to the page that made
// them. Sinks may be called from any thread; delivery happens on the main
// loop, in call order, and only while the same page load is showing.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/dashboard/shell_seam.h"

namespace velk::shell {

class MainWindow;

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The channel number of a "__CHANNEL__:<n>" reference (decimal digits
// only), or nothing.
std::optional<std::uint32_t> parse_channel_reference(std::string_view reference);

class ChannelHub {
 public:
  explicit ChannelHub(MainWindow& window) : window_(window) {}
  ChannelHub(const ChannelHub&) = delete;
  ChannelHub& operator=(const ChannelHub&) = delete;

  // Main thread: records the page's channel `page_id` for the page load now
  // showing and returns the reference the backend gets.
  std::string claim(std::uint32_t page_id);

  // Any thread: the sink behind a reference, or nothing when the text is
  // not one. A reference nobody claimed gives a sink that drops its bytes.
  std::optional<dashboard::UiChannelSink> sink(std::string_view reference);

 private:
  struct Route {
    std::uint64_t generation;
    std::uint32_t page_id;
  };
  void push(std::uint32_t id, std::vector<std::uint8_t> bytes);
  void drain();

  MainWindow& window_;
  std::mutex mu_;  // guards everything below
  std::map<std::uint32_t, Route> routes_;
  std::uint32_t next_id_ = 1;
  std::deque<std::pair<std::uint32_t, std::vector<std::uint8_t>>> queue_;
  bool drain_scheduled_ = false;
};

}  // namespace velk::shell
