// The program's built-in images, RGBA with 8 bits per channel, rows from top
// to bottom, computed at compile time into static data.
#pragma once

#include <array>
#include <cstdint>

namespace velk::shell {

inline constexpr int kTrayIconSize = 22;
inline constexpr int kWindowIconSize = 32;

// White "V" glyph on a transparent background (1,936 bytes).
const std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4>& tray_icon_rgba();
// The application icon: the glyph on a rounded green square (4,096 bytes).
const std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4>& window_icon_rgba();

}  // namespace velk::shell
