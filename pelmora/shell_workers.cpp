/*
 * Runs the console's six worker threads, each wrapped in RunGuarded so an exception is logged and
 * its notice reaches the UI thread. The threads share the stop_ flag and the mu_/cv_ condition;
 * the four events wake particular threads, and the media engine's callbacks
 * (NotifyTalkerFromMedia, SignalLinkLost) set them. Results go to the dialog through RunOnUi,
 * never by a direct call. Start must come first; Stop sets the flag, sets every event, wakes the
 * condition, joins all threads and puts the signalling settings back.
 */
#include "pelmora/shell_workers.h"

#include <cstdio>
#include <exception>
#include <iterator>
#include <optional>
#include <string>

#include "media/media_engine.h"
#include "media/talk_reports.h"
#include "pelmora/console_settings.h"
#include "pelmora/pelmoradlg.h"
#include "pelmora/receive_loop.h"
#include "pelmora/shell_support.h"
#include "platform/post/window_messages.h"
#include "platform/sys/log.h"
#include "proto/push_signalling.h"
#include "proto/signalling_client.h"
#include "proto/signalling_settings.h"

namespace pelmora {

namespace {

// One row of kWorkerTraits: name goes into the exception's log line, notice to OnWorkerFailed.
struct WorkerTraits {
  const char* name;       // in the log
  const wchar_t* notice;  // what the user is told when it fails
};

// By Worker. The rejoin thread's notice has its own (ASCII) comma.
constexpr WorkerTraits kWorkerTraits[] = {
    {"receive", L"操作频繁请重新登录"},   {"status", L"操作频繁请重新登录"},
    {"rejoin", L"操作频繁,请重新登录"},   {"keep-alive", L"操作频繁请重新登录"},
    {"download", L"操作频繁请重新登录"},  {"member-status", L"操作频繁请重新登录"},
};
// RunGuarded indexes the table by the Worker's value, so a Worker added without its row fails to
// compile here.
static_assert(std::size(kWorkerTraits) == static_cast<size_t>(Worker::Pacer) + 1);

}  // namespace

ShellWorkers::ShellWorkers(CPelmoraDlg& dialog) : dialog_(dialog) {}

// Joins every running thread before the members they use are destroyed.
ShellWorkers::~ShellWorkers() { Stop(); }

bool ShellWorkers::Start() {
  // A second Start while running does nothing and answers true.
  if (running_) return true;
  // Any event that could not be created refuses the start: no thread runs and false is returned.
  if (!wake_.IsValid() || !talker_event_.IsValid() || !link_lost_event_.IsValid() ||
      !download_event_.IsValid()) {
    return false;
  }
  stop_.store(false);
  // The member-status pauses are taken by the pacer; they end at the stop so
  // that shutting down never waits for a long push to be shown.
  saved_signalling_ = proto::CurrentSignallingSettings();
  proto::SignallingSettings paced = saved_signalling_;
  if (!paced.sleep) paced.sleep = [this](std::chrono::milliseconds ms) { WaitForStop(ms); };
  proto::SetSignallingSettings(paced);
  running_ = true;
  // From here on, the media callbacks set events and queue links; before Start and after Stop they
  // only store the SSRC or drop the link.
  started_.store(true);
  threads_.emplace_back([this] { RunGuarded(Worker::Receive, [this] { ReceiveLoop(dialog_, *this).Run(); }); });
  threads_.emplace_back([this] { RunGuarded(Worker::Status, [this] { StatusThread(); }); });
  threads_.emplace_back([this] { RunGuarded(Worker::Rejoin, [this] { RejoinThread(); }); });
  threads_.emplace_back([this] { RunGuarded(Worker::KeepAlive, [this] { KeepAliveThread(); }); });
  threads_.emplace_back([this] { RunGuarded(Worker::Download, [this] { DownloadThread(); }); });
  threads_.emplace_back([this] { RunGuarded(Worker::Pacer, [this] { PacerThread(); }); });
  return true;
}

void ShellWorkers::RunGuarded(Worker worker, const std::function<void()>& body) {
  const WorkerTraits& traits = kWorkerTraits[static_cast<size_t>(worker)];
  std::string what;
  try {
    // The probe runs inside the guard, so an exception it throws counts as that thread's failure.
    if (start_probe_) start_probe_(worker);
    body();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an exception of unknown type";
  }
  sys::Log(sys::LogLevel::Error, "console", "the %s thread ended by an exception: %s", traits.name, what.c_str());
  // Every failure is logged, but only the first ever reaches the UI: neither Start nor Stop clears
  // failed_. The other threads keep running.
  if (failed_.exchange(true)) return;
  CPelmoraDlg& dlg = dialog_;
  dlg.RunOnUi([&dlg, notice = std::wstring(traits.notice)] { dlg.OnWorkerFailed(notice); });
}

void ShellWorkers::Stop() {
  if (!running_) return;
  // Cleared first, so media callbacks that arrive during the joins no longer set events or queue
  // links.
  started_.store(false);
  stop_.store(true);
  // Each thread leaves at its next look at the flag; every wait it can be
  // in is ended here, so the joins are prompt.
  wake_.Set();
  talker_event_.Set();
  link_lost_event_.Set();
  download_event_.Set();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Notifying under mu_ means a wait that has just checked stop_ cannot miss the wake.
    cv_.notify_all();
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // Restored only after every thread has joined, since the paced sleep captures this.
  proto::SetSignallingSettings(saved_signalling_);
  running_ = false;
}

// True when the stop came (at once if it already had), false when how_long ran out.
bool ShellWorkers::WaitForStop(std::chrono::milliseconds how_long) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, how_long, [this] { return stop_.load(); });
}

void ShellWorkers::PaceGroupStatus(post::WindowId target, const std::vector<proto::MemberStatus>& members,
                                   uint32_t group, uint64_t call) {
  if (members.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Add answers how many of the oldest queued statuses it dropped to make room.
  if (const size_t dropped = paced_.Add(target, members, group, call); dropped != 0) {
    sys::Log(sys::LogLevel::Warning, "console", "too many members wait to be shown; %zu oldest statuses dropped",
             dropped);
  }
  cv_.notify_all();  // the stop waits share the condition
}

// The SSRC is stored even when not started; only a started shell marks the talker talking and
// wakes the status thread.
void ShellWorkers::NotifyTalkerFromMedia(uint8_t, uint32_t, uint32_t, uint32_t ssrc) {
  media::TalkerSsrc.store(ssrc);
  if (!started_.load()) return;
  talk_status_.store(post::kTalkerTalking);
  talker_event_.Set();
}

void ShellWorkers::SignalLinkLost(const media::MediaLink& link) {
  if (!started_.load()) return;
  {
    std::lock_guard<std::mutex> lock(lost_mu_);
    lost_links_.push_back(link);
  }
  link_lost_event_.Set();
}

void ShellWorkers::SoundDeviceFailed(int code) {
  CPelmoraDlg& dlg = dialog_;
  dlg.RunOnUi([&dlg, code] { dlg.OnSoundDeviceFailed(code); });
}

void ShellWorkers::StatusThread() {
  while (true) {
    // Several reports before one wake fold into one: only the latest SSRC and status are read.
    talker_event_.Wait();
    if (stop_.load()) break;
    // No SSRC names no talk: a listen keyed 0 would take none of the
    // talker's packets, and the talker shown talking would never stop.
    const uint32_t ssrc = media::TalkerSsrc.load();
    if (ssrc == 0) continue;
    const int32_t status = talk_status_.load();
    const post::WindowId wall = dialog_.video_wall_window_.load();
    // Reports go to the video wall while a video call is on and its window exists, otherwise to
    // the dialog.
    const post::WindowId target = (dialog_.video_call_active_.load() && wall != 0) ? wall : dialog_.Id();
    // The talker of the moment, read and posted in order with the engine's
    // own talk reports; a report asked for before its talk closed is no
    // news and starts no listen.
    uint32_t talker = 0;
    if (!media::ReportTalkerOfTheMoment(target, status, &talker)) continue;
    CPelmoraDlg& dlg = dialog_;
    dlg.RunOnUi([&dlg, status, ssrc, talker, target] { dlg.OnTalkerReported(status, ssrc, talker, target); });
  }
}

void ShellWorkers::RejoinThread() {
  while (true) {
    link_lost_event_.Wait();
    if (stop_.load()) break;
    std::vector<media::MediaLink> lost;
    {
      std::lock_guard<std::mutex> lock(lost_mu_);
      // The swap takes every queued link under one lock and leaves the list empty; each goes to
      // the UI in the order it was signalled.
      lost.swap(lost_links_);
    }
    for (const media::MediaLink& link : lost) dialog_.QueueLinkLost(link);
  }
}

void ShellWorkers::KeepAliveThread() {
  // Read once, when the thread starts.
  const auto period = CurrentConsoleSettings().keepalive_period;
  while (!stop_.load()) {
    // A ping goes out at once, then once each period, and the media heartbeats are reset with it;
    // the stop cuts the wait short.
    proto::SendPing(dialog_.UserId());
    media::ResetHeartbeats();
    if (WaitForStop(period)) break;
  }
}

void ShellWorkers::DownloadThread() {
  const size_t limit = CurrentConsoleSettings().download_limit_bytes;
  while (true) {
    download_event_.Wait();
    if (stop_.load()) break;
    const DownloadRequest request = dialog_.TakeDownloadRequest();
    // An empty URL means there is nothing to fetch: the thread waits again.
    if (request.url.empty()) continue;
    const std::wstring dir = GetUserDirectory(dialog_.UserId(), kDirDownload);
    DownloadOutcome outcome = DownloadRecording(request.url, dir, limit);
    if (!outcome.error.empty()) {
      sys::Log(sys::LogLevel::Warning, "console", "recording download failed: %s", outcome.error.c_str());
    }
    CPelmoraDlg& dlg = dialog_;
    // mutable so that path and error can be moved on into OnDownloadDone.
    dlg.RunOnUi([&dlg, id = request.playing_id, outcome = std::move(outcome)]() mutable {
      dlg.OnDownloadDone(id, std::move(outcome.path), std::move(outcome.error));
    });
  }
}

void ShellWorkers::PacerThread() {
  while (true) {
    std::optional<PacedMemberStatus> item;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The stop wins over queued statuses, which are then never posted.
      cv_.wait(lock, [this] { return stop_.load() || !paced_.Empty(); });
      if (stop_.load()) break;
      item = paced_.Take();
    }
    // Posted outside mu_: the signalling layer's pauses go through WaitForStop, which locks mu_.
    proto::PostMemberStatus(item->target, item->member);
    // The last status of a group answer tells the UI, with its group and call, that all of the
    // answer's members have been shown.
    if (item->completes_answer) {
      CPelmoraDlg& dlg = dialog_;
      dlg.RunOnUi([&dlg, group = item->group, call = item->call] { dlg.OnGroupMembersAnswered(group, call); });
    }
  }
}

}  // namespace pelmora
