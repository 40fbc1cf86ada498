#include "platform/sys/screensaver.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace sys {

namespace {

std::atomic<ScreenSaverControl*> g_control{nullptr};

std::string WindowArg(uint64_t id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  return buf;
}

}  // namespace

bool XdgScreenSaver::IsScreenSaverActive() {
  std::string out;
  if (run_({"xdg-screensaver", "status"}, &out) != 0) return false;
  return out.rfind("enabled", 0) == 0;
}

void XdgScreenSaver::SetScreenSaverActive(bool active) {
  saver_off_ = !active;
  Update();
}

void XdgScreenSaver::KeepDisplayOn(bool on) {
  keep_on_ = on;
  Update();
}

uint64_t XdgScreenSaver::WindowToHold() {
  if (window_ != 0) return window_;
  // "xwininfo: Window id: 0x1e6 (the root window) ..."
  std::string out;
  if (run_({"xwininfo", "-root"}, &out) != 0) return 0;
  size_t at = out.find("Window id:");
  if (at == std::string::npos) return 0;
  return std::strtoull(out.c_str() + at + 10, nullptr, 0);
}

void XdgScreenSaver::Update() {
  bool want = saver_off_ || keep_on_;
  if (want && held_window_ == 0) {
    uint64_t w = WindowToHold();
    if (w != 0 && run_({"xdg-screensaver", "suspend", WindowArg(w)}, nullptr) == 0) held_window_ = w;
  } else if (!want && held_window_ != 0) {
    run_({"xdg-screensaver", "resume", WindowArg(held_window_)}, nullptr);
    held_window_ = 0;
  }
}

void InstallScreenSaverControl(ScreenSaverControl* control) { g_control.store(control); }

ScreenSaverControl& ScreenSaver() {
  static XdgScreenSaver real;
  ScreenSaverControl* c = g_control.load();
  return c ? *c : real;
}

}  // namespace sys
