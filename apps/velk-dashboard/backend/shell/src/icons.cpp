#include "icons.h"

namespace velk::shell {

namespace {

constexpr int iabs(int v) { return v < 0 ? -v : v; }

// Whether pixel (x, y) of an n×n image lies on one of the two strokes of a
// "V" from the top corners (inset by a margin) to the bottom middle.
constexpr bool on_glyph(int x, int y, int n) {
  const int margin = n / 5;
  const int top = margin, bottom = n - margin;
  if (y < top || y >= bottom) return false;
  // Each stroke's horizontal centre at row y, in quarter pixels.
  const int span = (n / 2 - margin) * 4;
  const int progress = (y - top) * span / (bottom - top);
  const int left = margin * 4 + progress;
  const int right = (n - margin) * 4 - progress;
  const int px = x * 4 + 2;
  const int half = n / 9 * 4 + 2;
  return iabs(px - left) <= half || iabs(px - right) <= half;
}

template <int N>
constexpr std::array<std::uint8_t, N * N * 4> glyph(bool with_background) {
  std::array<std::uint8_t, N * N * 4> out{};
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      auto* p = &out[(y * N + x) * 4];
      if (on_glyph(x, y, N)) {
        p[0] = p[1] = p[2] = p[3] = 255;
      } else if (with_background) {
        // Rounded square: cut the corners outside a radius of N/5.
        const int r = N / 5;
        const int cx = x < r ? r - x : (x >= N - r ? x - (N - 1 - r) : 0);
        const int cy = y < r ? r - y : (y >= N - r ? y - (N - 1 - r) : 0);
        if (cx * cx + cy * cy <= r * r) {
          p[0] = 0x1f;
          p[1] = 0x8a;
          p[2] = 0x65;
          p[3] = 255;
        }
      }
    }
  }
  return out;
}

constexpr auto kTray = glyph<kTrayIconSize>(false);
constexpr auto kWindow = glyph<kWindowIconSize>(true);

}  // namespace

const std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4>& tray_icon_rgba() { return kTray; }
const std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4>& window_icon_rgba() { return kWindow; }

}  // namespace velk::shell
