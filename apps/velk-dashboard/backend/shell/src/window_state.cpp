/*
 * Keeps each window's size, position and maximized or fullscreen flags in one JSON object keyed by
 * window label. A missing or malformed file loads as no states, and a failed save is dropped
 * without a report.
 */
#include "velk/shell/window_state.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "velk/shell/autostart.h"

namespace velk::shell {

std::optional<std::filesystem::path> window_state_path(std::string_view identifier) {
  auto config = user_config_dir();
  if (!config) return std::nullopt;
  return *config / std::string(identifier) / kWindowStateFile;
}

WindowStates load_window_states(const std::filesystem::path& file) {
  WindowStates states;
  std::ifstream in(file, std::ios::binary);
  if (!in) return states;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return states;
  for (const auto& [label, v] : json.items()) {
    if (!v.is_object()) continue;
    WindowState s;
    auto num = [&](const char* key, int& out) {
      if (v.contains(key) && v[key].is_number_integer()) {
        out = v[key].get<int>();
        return true;
      }
      return false;
    };
    // An entry needs a whole-number width and height of at least 1; a width of 0 drops it even if
    // its x and y are good.
    if (!num("width", s.width) || !num("height", s.height) || s.width < 1 || s.height < 1) continue;
    // Half a position does not count: x without y leaves has_position false.
    s.has_position = num("x", s.x) && num("y", s.y);
    s.maximized = v.value("maximized", false);
    s.fullscreen = v.value("fullscreen", false);
    states[label] = s;
  }
  return states;
}

void save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [label, s] : states) {
    nlohmann::json v = {{"width", s.width}, {"height", s.height}, {"maximized", s.maximized},
                        {"fullscreen", s.fullscreen}};
    if (s.has_position) {
      v["x"] = s.x;
      v["y"] = s.y;
    }
    json[label] = v;
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // A folder that already exists is no error here.
  if (ec) return;
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json.dump();
    // Returning before the rename leaves the earlier file in place.
    if (!out) return;
  }
  // The temporary file lies in the same folder, so the rename swaps it in whole and a reader finds
  // the old states or the new, not a mix.
  std::filesystem::rename(tmp, file, ec);
}

}  // namespace velk::shell
