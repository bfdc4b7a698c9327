// Looks at the shell's window from outside, as the X server sees it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::shell::testing {

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom
  Rgb at(int x, int y) const;
  bool save_png(const std::filesystem::path& file) const;
};

class X11Probe {
 public:
  explicit X11Probe(const std::string& display);
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;

  bool connected() const { return display_ != nullptr; }
  // The top-level window titled `title`, whether mapped or not.
  std::optional<unsigned long> find_window(const std::string& title);
  // The viewable top-level windows with their titles ("" when untitled).
  std::vector<std::pair<unsigned long, std::string>> viewable_windows();
  bool viewable(unsigned long window);
  // Position and size on the screen: x, y, width, height.
  std::optional<std::array<int, 4>> geometry(unsigned long window);
  // Asks the window to close, as a window manager's close button does.
  void request_close(unsigned long window);
  // The whole screen.
  Screenshot grab();

  // Input as a person gives it, through the XTEST extension: a left click
  // at a screen position, text typed on the keyboard, one named key.
  bool has_input() const;
  void click(int x, int y);
  void type_text(const std::string& text);
  void press_key(const std::string& keysym_name);

 private:
  void* display_ = nullptr;  // Display*
};

}  // namespace velk::shell::testing
