// What the whole-program tests do on the X display, as a user would: a
// private Xvfb server per test (other tests' windows on a shared display
// would take the keyboard focus or cover the window being photographed),
// finding the program's windows by title, pressing a key in one, taking a
// picture of one and asking one to close (WM_DELETE_WINDOW, as a window
// manager's close button does; the server has no window manager unless a
// test starts one), and asking a window manager to maximise or size one.
// Pictures are checked for showing something and saved as PNG.
//
// Used from the test's thread only. PrivateDisplay owns its server process,
// XDesktop its connection.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/child_process.h"

namespace e2e {

// An Xvfb server on a display number it picks itself.
class PrivateDisplay {
 public:
  // options: more of the server's options (e.g. "-extension", NAME to leave
  // one out).
  PrivateDisplay(const std::filesystem::path& log, int width = 1280, int height = 1024,
                 const std::vector<std::string>& options = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ChildProcess::Options o;
    o.argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
              std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"};
    o.argv.insert(o.argv.end(), options.begin(), options.end());
    o.env = EnvironmentWith({});
    o.output = log;
    o.keep_fds = {{fds[1], 3}};
    server_ = std::make_unique<ChildProcess>(o);
    ::close(fds[1]);
    // The server writes its display number once it takes connections.
    std::string number;
    const auto end = Clock::now() + 60s;
    while (server_->Started() && Clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  // "" when the server did not start.
  const std::string& Name() const { return name_; }
  // Ends the server under its clients, as a crash of the X server would
  // (SIGKILL: it says goodbye to nobody).
  void KillServer() {
    if (server_) server_->Signal(SIGKILL);
  }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // row by row, 3 bytes a pixel
};

// "WIDTHxHEIGHT", for messages.
inline std::string SizeText(std::pair<int, int> size) {
  return std::to_string(size.first) + "x" + std::to_string(size.second);
}

// How many different colours the picture has.
inline size_t DistinctColours(const Picture& p) {
  std::set<uint32_t> seen;
  for (size_t i = 0; i + 2 < p.rgb.size(); i += 3) {
    seen.insert(uint32_t(p.rgb[i]) << 16 | uint32_t(p.rgb[i + 1]) << 8 | p.rgb[i + 2]);
  }
  return seen.size();
}

// Standard deviation of the pixels' brightness (0..255).
inline double BrightnessSpread(const Picture& p) {
  double sum = 0, squares = 0;
  const size_t n = p.rgb.size() / 3;
  for (size_t i = 0; i < n; ++i) {
    const double y = 0.299 * p.rgb[3 * i] + 0.587 * p.rgb[3 * i + 1] + 0.114 * p.rgb[3 * i + 2];
    sum += y;
    squares += y * y;
  }
  if (n == 0) return 0;
  const double mean = sum / n;
  return std::sqrt(std::max(0.0, squares / n - mean * mean));
}

// Writes the picture as PNG, scaled to `width` pixels wide when not 0.
inline bool SavePng(const Picture& p, const std::filesystem::path& path, int width = 0) {
  GdkPixbuf* full = gdk_pixbuf_new_from_data(p.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, p.width, p.height,
                                             p.width * 3, nullptr, nullptr);
  if (full == nullptr) return false;
  GdkPixbuf* out = full;
  if (width > 0 && width != p.width) {
    out = gdk_pixbuf_scale_simple(full, width, p.height * width / p.width, GDK_INTERP_HYPER);
    g_object_unref(full);
    if (out == nullptr) return false;
  }
  const gboolean saved = gdk_pixbuf_save(out, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(out);
  return saved == TRUE;
}

class XDesktop {
 public:
  explicit XDesktop(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    // A window may go away between finding it and using it; that is not
    // fatal here, the caller's next look tells.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XDesktop() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool Connected() const { return display_ != nullptr; }

  // The viewable top-level windows titled `title`, largest first. Under a
  // window manager a program's top-level window is a child of the manager's
  // frame, so the frames' children are looked at too.
  std::vector<Window> Viewable(const std::string& title) {
    std::vector<Window> out;
    for (Window top : Children(DefaultRootWindow(display_))) {
      for (Window w : Children(top)) AddIfViewable(w, title, &out);
      AddIfViewable(top, title, &out);
    }
    std::sort(out.begin(), out.end(), [this](Window a, Window b) { return Area(a) > Area(b); });
    return out;
  }

  // Whether a window manager runs on the display (it names its check
  // window on the root window, as the desktop rules ask).
  bool WindowManagerRuns() {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    const Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    const bool named = XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False, XA_WINDOW,
                                          &type, &format, &items, &after, &data) == Success &&
                       data != nullptr && items == 1;
    if (data != nullptr) XFree(data);
    return named;
  }

  // w's inside as the window manager gave it: (width, height).
  std::pair<int, int> Size(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, w, &a)) return {0, 0};
    return {a.width, a.height};
  }

  // Asks the window manager to maximise w, or to put it back, as its title
  // bar's button does.
  void SetMaximised(Window w, bool maximised) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = maximised ? 1 : 0;  // add, remove
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    e.xclient.data.l[2] = static_cast<long>(XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    e.xclient.data.l[3] = 1;  // a normal application asks
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(display_, False);
  }

  // Whether the window manager has w maximised (both ways).
  bool Maximised(Window w) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    const Atom state = XInternAtom(display_, "_NET_WM_STATE", False);
    const Atom vert = XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    const Atom horz = XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    int found = 0;
    if (XGetWindowProperty(display_, w, state, 0, 64, False, XA_ATOM, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr) {
      const Atom* atoms = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < items; ++i) found += atoms[i] == vert || atoms[i] == horz;
    }
    if (data != nullptr) XFree(data);
    return found == 2;
  }

  // Asks for w's inside to be width x height, as dragging its border does;
  // the window manager decides.
  void Resize(Window w, int width, int height) {
    XResizeWindow(display_, w, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display_, False);
  }

  long Area(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, w, &a)) return 0;
    return long(a.width) * a.height;
  }

  // Gives w the keyboard focus and types key into it (press and release).
  bool PressKey(Window w, KeySym key) {
    const KeyCode code = XKeysymToKeycode(display_, key);
    if (code == 0) return false;
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
    return true;
  }

  // Asks w to close, as a window manager's close button does.
  void RequestClose(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &e);
    XSync(display_, False);
  }

  // Destroys w from this connection, as another client (xdotool
  // windowclose) does: its owner learns of it only by the DestroyNotify.
  void DestroyWindow(Window w) {
    XDestroyWindow(display_, w);
    XSync(display_, False);
  }

  // Ends the connection of the client that made w, as xkill does.
  void KillClientOf(Window w) {
    XKillClient(display_, w);
    XSync(display_, False);
  }

  // What w shows now; nullopt when it cannot be read.
  std::optional<Picture> Grab(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, w, &a) || a.map_state != IsViewable) return std::nullopt;
    XImage* image = XGetImage(display_, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    Picture p;
    p.width = a.width;
    p.height = a.height;
    p.rgb.reserve(size_t(a.width) * a.height * 3);
    const auto channel = [](unsigned long pixel, unsigned long mask) {
      if (mask == 0) return uint8_t(0);
      int shift = 0;
      while (((mask >> shift) & 1) == 0) ++shift;
      const unsigned long max = mask >> shift;
      return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
    };
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        p.rgb.push_back(channel(pixel, image->red_mask));
        p.rgb.push_back(channel(pixel, image->green_mask));
        p.rgb.push_back(channel(pixel, image->blue_mask));
      }
    }
    XDestroyImage(image);
    return p;
  }

 private:
  std::vector<Window> Children(Window w) {
    std::vector<Window> out;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, w, &root_return, &parent, &children, &count)) return out;
    out.assign(children, children + count);
    if (children != nullptr) XFree(children);
    return out;
  }

  void AddIfViewable(Window w, const std::string& title, std::vector<Window>* out) {
    XWindowAttributes a;
    if (XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable && Title(w) == title) out->push_back(w);
  }

  std::string Title(Window w) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string title;
    const Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    if (XGetWindowProperty(display_, w, net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr) {
      if (type == utf8) title.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
      if (!title.empty()) return title;
    }
    char* name = nullptr;
    if (XFetchName(display_, w, &name) && name != nullptr) {
      title = name;
      XFree(name);
    }
    return title;
  }

  Display* display_;
};

}  // namespace e2e
