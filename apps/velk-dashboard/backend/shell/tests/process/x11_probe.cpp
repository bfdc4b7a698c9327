/*
 * Checks and drives a program's windows through a separate Xlib connection, so a test sees what
 * the X server holds rather than what the program believes. Window searches walk the root's direct
 * children, and the ids they return feed the state, geometry and close calls. Screen grabs copy
 * the root window into packed RGB bytes, which can be read by pixel or saved as PNG. Clicks and
 * keys go through XTEST and end in a sync. Apart from `has_input` and the destructor, the methods
 * use the connection without a null check, so `connected()` must be true first.
 */
#include "x11_probe.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace velk::shell::testing {

namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }

// Presses and releases the key for `sym`, with Shift where the keyboard map
// puts the symbol on the shifted level.
void tap(Display* d, KeySym sym) {
  // A symbol the keyboard map lacks gives code 0 and is skipped, so nothing is typed for it.
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return;
  // Level 0 is the plain key and level 1 the shifted one: for `A` the key gives `a` at level 0 and
  // `A` at level 1, so Shift is held around the tap.
  const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym;
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
  // Waits until the server has processed the events; the program under test may still have to
  // handle them.
  XSync(d, False);
}
}  // namespace

Rgb Screenshot::at(int x, int y) const {
  // Three bytes a pixel, no row padding: with width 4, pixel (1, 2) starts at (2 * 4 + 1) * 3 =
  // 27. There is no range check, so x and y must lie inside the picture.
  const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
  return Rgb{p[0], p[1], p[2]};
}

bool Screenshot::save_png(const std::filesystem::path& file) const {
  std::filesystem::create_directories(file.parent_path());
  // The pixbuf borrows `rgb` without copying it and has no release callback, so the bytes must
  // stay in place until the unref below. The row stride is width * 3, matching the packing in
  // `grab`.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                               nullptr, nullptr);
  const bool ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return ok;
}

X11Probe::X11Probe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

X11Probe::~X11Probe() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

std::optional<unsigned long> X11Probe::find_window(const std::string& title) {
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  std::optional<unsigned long> found;
  if (!XQueryTree(dpy(display_), DefaultRootWindow(dpy(display_)), &root_ret, &parent, &children, &n)) return found;
  // Stops at the first match but still falls through to free the child list, which Xlib allocated.
  for (unsigned int i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy(display_), children[i], &name) && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::vector<std::pair<unsigned long, std::string>> X11Probe::viewable_windows() {
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  std::vector<std::pair<unsigned long, std::string>> out;
  if (!XQueryTree(dpy(display_), DefaultRootWindow(dpy(display_)), &root_ret, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    if (!viewable(children[i])) continue;
    char* name = nullptr;
    std::string title;
    if (XFetchName(dpy(display_), children[i], &name) && name != nullptr) {
      title = name;
      XFree(name);
    }
    out.emplace_back(children[i], title);
  }
  if (children != nullptr) XFree(children);
  return out;
}

bool X11Probe::viewable(unsigned long window) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy(display_), window, &attrs)) return false;
  // IsViewable also requires the ancestors to be mapped; a mapped window under an unmapped parent
  // does not count.
  return attrs.map_state == IsViewable;
}

std::optional<std::array<int, 4>> X11Probe::geometry(unsigned long window) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy(display_), window, &attrs)) return std::nullopt;
  return std::array<int, 4>{attrs.x, attrs.y, attrs.width, attrs.height};
}

void X11Probe::request_close(unsigned long window) {
  XEvent ev{};
  // A WM_PROTOCOLS message carrying WM_DELETE_WINDOW asks the program to close the window itself;
  // the server destroys nothing here. With an empty event mask it goes to the client that created
  // the window.
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy(display_), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy(display_), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy(display_), window, False, NoEventMask, &ev);
  // Only sends the request out, without waiting for the window to go, so a caller has to poll for
  // that.
  XFlush(dpy(display_));
}

Screenshot X11Probe::grab() {
  Screenshot shot;
  Display* d = dpy(display_);
  const Window root = DefaultRootWindow(d);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, root, &attrs);
  XImage* image = XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  // A failed capture returns an empty picture with width and height 0.
  if (image == nullptr) return shot;
  shot.width = attrs.width;
  shot.height = attrs.height;
  shot.rgb.reserve(static_cast<std::size_t>(shot.width) * shot.height * 3);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      // Shifts each masked channel down to one byte, for pixels laid out as 0xRRGGBB: 0x336699
      // gives 0x33, 0x66, 0x99.
      shot.rgb.push_back(static_cast<std::uint8_t>((p & image->red_mask) >> 16));
      shot.rgb.push_back(static_cast<std::uint8_t>((p & image->green_mask) >> 8));
      shot.rgb.push_back(static_cast<std::uint8_t>(p & image->blue_mask));
    }
  }
  XDestroyImage(image);
  return shot;
}

bool X11Probe::has_input() const {
  int event_base, error_base, major, minor;
  return display_ != nullptr && XTestQueryExtension(dpy(display_), &event_base, &error_base, &major, &minor);
}

void X11Probe::click(int x, int y) {
  Display* d = dpy(display_);
  // Screen -1 means the one the pointer is on. The last argument of these calls is a delay, and
  // CurrentTime is 0, so they take effect at once, in this order.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

void X11Probe::type_text(const std::string& text) {
  // Printable ASCII characters have the same numbers as their keysyms, so `a` (0x61) needs no
  // lookup table.
  for (const char c : text) tap(dpy(display_), static_cast<KeySym>(static_cast<unsigned char>(c)));
}

void X11Probe::press_key(const std::string& keysym_name) {
  tap(dpy(display_), XStringToKeysym(keysym_name.c_str()));
}

}  // namespace velk::shell::testing
