/*
 * Carries bytes from backend threads to the page's JavaScript. A claim ties a new number to the
 * page's own channel id and the current page load; a sink made from that reference queues bytes
 * under the mutex, and a single drain on the main thread delivers the whole batch in order.
 */
#include "channel_hub.h"

#include <glib.h>

#include <charconv>

#include "main_thread.h"
#include "main_window.h"

namespace velk::shell {

std::optional<std::uint32_t> parse_channel_reference(std::string_view reference) {
  if (reference.substr(0, kChannelPrefix.size()) != kChannelPrefix) return std::nullopt;
  const auto digits = reference.substr(kChannelPrefix.size());
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Overflow ends here: "4294967296" does not fit in 32 bits, so it is no reference.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string ChannelHub::claim(std::uint32_t page_id) {
  std::lock_guard lock(mu_);
  const std::uint32_t id = next_id_++;
  routes_[id] = Route{window_.generation(), page_id};
  return std::string(kChannelPrefix) + std::to_string(id);
}

std::optional<dashboard::UiChannelSink> ChannelHub::sink(std::string_view reference) {
  auto id = parse_channel_reference(reference);
  if (!id) return std::nullopt;
  // The sink keeps a plain pointer to the hub, so the hub must outlive each sink handed out.
  return dashboard::UiChannelSink([this, id = *id](std::vector<std::uint8_t> bytes) { push(id, std::move(bytes)); });
}

void ChannelHub::push(std::uint32_t id, std::vector<std::uint8_t> bytes) {
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(id, std::move(bytes));
    // Only the push that finds no drain pending schedules one; later pushes join the same batch.
    schedule = !drain_scheduled_;
    drain_scheduled_ = true;
  }
  // Called after the lock is released, since drain takes the same mutex.
  if (schedule) on_main_thread([this] { drain(); });
}

void ChannelHub::drain() {
  std::deque<std::pair<std::uint32_t, std::vector<std::uint8_t>>> batch;
  std::map<std::uint32_t, Route> routes;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
    // Cleared under the same lock as the swap, so a push arriving afterwards schedules a new drain
    // and its bytes are not stranded.
    drain_scheduled_ = false;
    routes = routes_;
  }
  // The batch has already left the queue, so its bytes are dropped, not kept for a later page.
  if (!window_.shows_own_index()) return;
  for (auto& [id, bytes] : batch) {
    auto route = routes.find(id);
    // After a reload the generation differs, and bytes meant for the earlier page load are
    // discarded.
    if (route == routes.end() || route->second.generation != window_.generation()) continue;
    // Base64 text holds no quotes or backslashes, so it can stand inside the script's string
    // literal unescaped.
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    const std::string script =
        "window.__VELK_SHELL__.__deliver(" + std::to_string(route->second.page_id) + ",\"" + text + "\")";
    g_free(text);
    webkit_web_view_evaluate_javascript(window_.view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace velk::shell
