/*
 * Each setter stores the value and appends a label, even when the value is unchanged; nothing is
 * locked.
 */
#include "tests/support/recording_screen_saver.h"

namespace testing_support {

// The starting state is not recorded as a change.
RecordingScreenSaver::RecordingScreenSaver(bool active) : active_(active) { sys::InstallScreenSaverControl(this); }

RecordingScreenSaver::~RecordingScreenSaver() { sys::InstallScreenSaverControl(nullptr); }

void RecordingScreenSaver::SetScreenSaverActive(bool active) {
  active_ = active;
  changes_.push_back(active ? "saver on" : "saver off");
}

void RecordingScreenSaver::KeepDisplayOn(bool on) {
  display_on_ = on;
  changes_.push_back(on ? "display on" : "display off");
}

}  // namespace testing_support
