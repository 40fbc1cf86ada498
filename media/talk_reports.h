// Talk reports: the talking (-1) and stopped (0) WM_TALK_STATUS messages of
// the talkers the engine hears, decided and posted in one order.
//
// Three threads report talkers: the shell's status thread (a talker nobody
// listens to yet: ReportTalkerOfTheMoment), an endpoint's receive thread
// (packets of another talker join a talk that is listened to:
// TalkReport::Heard) and the stream scheduler's thread (the talk's player
// starts and stops, the talk closes). Each decides from state that the
// others change: who talks in the talk, whether the page was told so. Every
// report is decided and posted in one step under one process-wide lock, so
// the main window receives them in the order they were decided: no report
// names a talker that a later-decided change has already reported stopped,
// and each talker shown talking is told it stopped once.
//
// A TalkReport belongs to one incoming talk (IncomingTransaction owns it);
// the talk's receive queue (as its TalkerListener) and, while it plays, the
// audio device's player borrow it; both give it back before the talk goes.
// Posting never blocks (platform/post), so the lock is held briefly; it is
// taken inside an endpoint's receive-list lock and a transaction's lock, and
// nothing but the poster's own lock is taken inside it.
#pragma once

#include <cstdint>

#include "media/transport/ioqueue_roles.h"
#include "platform/post/poster.h"

namespace media {

class TalkReport : public TalkerListener {
 public:
  // talker: the one the talk opens for. shown_talking: whether the main
  // window was told that it talks (the shell reports a talker before it
  // listens to it, to the video wall instead while a video call runs).
  TalkReport(uint32_t talker, bool shown_talking);
  TalkReport(const TalkReport&) = delete;
  TalkReport& operator=(const TalkReport&) = delete;

  // A packet that names talker joined the talk (endpoint receive thread):
  // CurrentTalkerId becomes talker; when it is not the talker shown, the
  // one shown is reported stopped (if it was shown talking) and talker
  // talking. After Close only CurrentTalkerId follows.
  void Heard(uint32_t talker) override;
  // The talk's player started: the talker shown talks.
  void Talking();
  // The talk's player stopped: the talker shown stopped, if shown talking.
  void Stopped();
  // The talk of ssrc ended, whatever ended it (its end, its silence, a
  // pre-emption, the listen stopped, the session closed, a wait given up):
  // while a video call runs the video wall is told the talk's first talker
  // stopped; the main window as by Stopped. TalkerSsrc is cleared only while
  // it still names ssrc: the next talker's first packet may have named its
  // own talk there already, and the shell must listen to that one. Nothing
  // is reported after the first close.
  void Close(uint32_t ssrc);

 private:
  void StoppedLocked();

  const uint32_t opened_for_;
  // Guarded by the process-wide report lock. shown_ changes only in Heard,
  // on the receive thread of the talk's endpoint, which reads it unlocked.
  uint32_t shown_;
  bool talking_;
  bool closed_ = false;
};

// The shell's report that the talker of the moment (CurrentTalkerId) has
// status, posted to window in order with every talk's reports; *talker is
// the talker named. Nothing is posted, and false answered, when that
// talker's talk was closed (and reported stopped) after the engine last
// named it to the shell: the report was asked for before that close and
// would show the talker talking again after its stop.
bool ReportTalkerOfTheMoment(post::WindowId window, int32_t status, uint32_t* talker);

// The engine names talker to the shell (NotifyTalkerFromMedia): a report of
// it from now on is news again.
void TalkerNamedToShell(uint32_t talker);

}  // namespace media
