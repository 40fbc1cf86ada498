#include "media/talk_reports.h"

#include <mutex>

#include "media/shell_hooks.h"
#include "platform/post/window_messages.h"

namespace media {
namespace {

std::mutex& ReportLock() {
  // Never destroyed: the scheduler's thread may report a talk's end while
  // the process's statics go.
  static auto* lock = new std::mutex();
  return *lock;
}

// The talker whose talk's close reported it stopped last, until the engine
// names it to the shell again; 0 none. Guarded by the report lock.
uint32_t g_closed_talker = 0;

void PostToMain(uint32_t talker, intptr_t status) {
  post::PostToMainWindow(post::WM_TALK_STATUS, static_cast<intptr_t>(talker), status);
}

}  // namespace

TalkReport::TalkReport(uint32_t talker, bool shown_talking)
    : opened_for_(talker), shown_(talker), talking_(shown_talking) {}

void TalkReport::Heard(uint32_t talker) {
  // Every packet of the talk comes here: while its talker is the one shown
  // and the talker of the moment already, the locked step below would change
  // nothing, so the packet does not take the process-wide lock.
  if (talker == shown_ && CurrentTalkerId.load() == talker) return;
  std::lock_guard<std::mutex> hold(ReportLock());
  CurrentTalkerId.store(talker);
  if (closed_ || talker == shown_) return;
  if (talking_) PostToMain(shown_, post::kTalkerStopped);
  PostToMain(talker, post::kTalkerTalking);
  shown_ = talker;
  talking_ = true;
  if (g_closed_talker == talker) g_closed_talker = 0;
}

void TalkReport::Talking() {
  std::lock_guard<std::mutex> hold(ReportLock());
  if (closed_) return;
  PostToMain(shown_, post::kTalkerTalking);
  talking_ = true;
  if (g_closed_talker == shown_) g_closed_talker = 0;
}

void TalkReport::Stopped() {
  std::lock_guard<std::mutex> hold(ReportLock());
  StoppedLocked();
}

void TalkReport::StoppedLocked() {
  if (!talking_) return;
  PostToMain(shown_, post::kTalkerStopped);
  talking_ = false;
}

void TalkReport::Close(uint32_t ssrc) {
  std::lock_guard<std::mutex> hold(ReportLock());
  if (closed_) return;
  TalkerSsrc.compare_exchange_strong(ssrc, 0);
  if (VideoCallFlag.load()) {
    // The video wall is the main window's first child; it heard of the
    // talker the talk opened for.
    post::PostToFirstChildOfMainWindow(post::WM_TALK_STATUS, static_cast<intptr_t>(opened_for_), post::kTalkerStopped);
  }
  StoppedLocked();
  closed_ = true;
  g_closed_talker = shown_;
}

bool ReportTalkerOfTheMoment(post::WindowId window, int32_t status, uint32_t* talker) {
  std::lock_guard<std::mutex> hold(ReportLock());
  const uint32_t id = CurrentTalkerId.load();
  *talker = id;
  if (id != 0 && id == g_closed_talker) return false;
  post::PostTo(window, post::WM_TALK_STATUS, static_cast<intptr_t>(id), status);
  return true;
}

void TalkerNamedToShell(uint32_t talker) {
  std::lock_guard<std::mutex> hold(ReportLock());
  if (g_closed_talker == talker) g_closed_talker = 0;
}

}  // namespace media
