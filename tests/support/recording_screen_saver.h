// A ScreenSaverControl that keeps the two settings in memory and records
// every change, in order. Installs itself for its lifetime. Thread: UI thread.
#pragma once

#include <string>
#include <vector>

#include "platform/sys/screensaver.h"

namespace testing_support {

class RecordingScreenSaver : public sys::ScreenSaverControl {
 public:
  explicit RecordingScreenSaver(bool active = true);
  ~RecordingScreenSaver() override;

  bool IsScreenSaverActive() override { return active_; }
  void SetScreenSaverActive(bool active) override;
  void KeepDisplayOn(bool on) override;

  bool DisplayKeptOn() const { return display_on_; }
  // "saver on", "saver off", "display on", "display off".
  const std::vector<std::string>& Changes() const { return changes_; }

 private:
  bool active_;
  bool display_on_ = false;
  std::vector<std::string> changes_;
};

}  // namespace testing_support
