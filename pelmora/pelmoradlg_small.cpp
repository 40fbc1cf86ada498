// The main dialog's recordings, retry timers and small page methods. UI
// thread. Video call control: pelmoradlg_video.cpp.
#include <chrono>
#include <cstdio>
#include <thread>

#include "media/engine_playback.h"
#include "media/shell_hooks.h"
#include "pelmora/console_settings.h"
#include "pelmora/language_texts.h"
#include "pelmora/pelmoradlg.h"
#include "pelmora/shell_support.h"
#include "pelmora/shell_workers.h"
#include "platform/audio/sound_player.h"
#include "pelmora/console_registry.h"
#include "platform/sys/log.h"
#include "platform/sys/process.h"
#include "platform/sys/text_convert.h"
#include "platform/ui/ui.h"

namespace pelmora {

// --- Recordings ---------------------------------------------------------------------

void CPelmoraDlg::m_broad_play(const std::wstring& file_name, int32_t kind) {
  // The kind is stored before any check below, so it stays set even when this call is refused or
  // returns early.
  media::VoiceFileKind.store(kind);
  {
    // TakeDownloadRequest reads download_url_ under the same mutex, so the download thread never
    // sees a half-written URL.
    std::lock_guard<std::mutex> lock(text_mu_);
    download_url_ = sys::WideToUtf8(file_name);
  }
  // Refused while this console sends voice (outgoing_ssrc_) or another talker is reported; the URL
  // and kind stored above still stay.
  if (outgoing_ssrc_ != 0 || media::TalkerSsrc.load() != 0) {
    ShowLanguageMessage(static_cast<int>(LanguageMessage::InSpeaking));
    return;
  }
  // Kind 0 is a downloaded recording: a fresh id goes into pending_download_id_ for
  // TakeDownloadRequest, and OnDownloadDone plays the result only while playing_id_ still equals
  // that id.
  if (kind == 0) {
    playing_id_ = static_cast<int32_t>(NextRandomId());
    pending_download_id_.store(playing_id_);
    workers_->SignalDownload();
    // With no running workers the failure is reported at once: an empty path makes OnDownloadDone
    // reset playing_id_ and show the not-downloaded message.
    if (!workers_->Running()) {
      // Without a connection there is no download thread to fetch it.
      OnDownloadDone(playing_id_, L"", "not connected");
    }
    return;
  }
  if (kind == kDirP2p || kind == kDirTempCall) {
    // The page names a recording of the user's own folders; anything that
    // is not a plain file name would reach outside them.
    if (!IsPlainFileName(file_name)) {
      sys::Log(sys::LogLevel::Warning, "console", "recording name refused: %s",
               sys::OutsideText(sys::WideToUtf8(file_name)).c_str());
      ShowLanguageMessage(static_cast<int>(LanguageMessage::RecordingNotDownloaded));
      return;
    }
    // For name "a1" the file is the user's folder for that kind, then "/a1.sil".
    playing_file_ = GetUserDirectory(UserId(), kind) + L"/" + file_name + L".sil";
    playing_id_ = static_cast<int32_t>(NextRandomId());
  }
  // Any other kind sets neither field, so the file last set here or by OnDownloadDone plays again
  // under the old id; nothing plays if none was ever set.
  if (playing_file_.empty()) return;
  media::PlayVoiceFile(playing_file_, playing_id_);
}

// The URL and pending id are copied together for the download thread; the URL copy is made under
// text_mu_.
DownloadRequest CPelmoraDlg::TakeDownloadRequest() {
  DownloadRequest request;
  std::lock_guard<std::mutex> lock(text_mu_);
  request.url = download_url_;
  request.playing_id = pending_download_id_.load();
  return request;
}

void CPelmoraDlg::OnDownloadDone(int32_t playing_id, std::wstring path, std::string error) {
  // A stop or another recording chosen meanwhile wins.
  if (playing_id != playing_id_ || playing_id_ == 0) return;
  // An empty path means the download failed; playing_id_ goes to 0 so a later stop has nothing to
  // stop.
  if (path.empty()) {
    playing_id_ = 0;
    sys::Log(sys::LogLevel::Warning, "console", "the recording was not played: %s", error.c_str());
    ShowLanguageMessage(static_cast<int>(LanguageMessage::RecordingNotDownloaded));
    return;
  }
  // The path is kept in playing_file_, so a later call of another kind plays it again.
  playing_file_ = std::move(path);
  media::PlayVoiceFile(playing_file_, playing_id_);
}

void CPelmoraDlg::m_broad_play_stop(const std::wstring&) {
  // Zeroing playing_id_ also makes a late OnDownloadDone for the stopped recording do nothing.
  if (playing_id_ == 0) return;
  media::StopVoiceFile();
  playing_id_ = 0;
}

std::wstring CPelmoraDlg::m_getOcxDirectory(int32_t user_id, int32_t kind) {
  return GetUserDirectory(static_cast<uint32_t>(user_id), kind);
}

// --- Restart ----------------------------------------------------------------------------

void CPelmoraDlg::m_uninitizlizeOcx() {
  // AllowMoreOpen set to 1 lets the started program run beside this one; the sleep holds the UI
  // thread for restart_delay first.
  WriteConsoleDword(L"AllowMoreOpen", 1);
  std::this_thread::sleep_for(CurrentConsoleSettings().restart_delay);
  const std::filesystem::path program = sys::Process().ExecutablePath();
  // An empty executable path or a failed start puts the flag back to 0, and this process keeps
  // running.
  if (program.empty() || !sys::Process().StartProgram(program)) {
    // The console keeps running; the next start is checked as usual again.
    WriteConsoleDword(L"AllowMoreOpen", 0);
    sys::Log(sys::LogLevel::Warning, "console", "the console could not be restarted");
    ShowMessage(L"The console could not be restarted; it goes on running.");
    return;
  }
  // The process ends only after the new program was started.
  EndProcess(0);
}

// --- Small methods ------------------------------------------------------------------

void CPelmoraDlg::m_select_language(const std::wstring& code) { language_ = code; }

// Only stores the number; nothing is checked here.
void CPelmoraDlg::m_CHeckVersion(int32_t number) { page_state_ = number; }

void CPelmoraDlg::m_video_member_name(const std::wstring& id_list, const std::wstring& name_list) {
  // Record returns false when an id of the list is not a number; the text is logged through
  // OutsideText.
  if (!MemberNames().Record(id_list, name_list)) {
    sys::Log(sys::LogLevel::Warning, "console", "member names refused: an id of \"%s\" is not a number",
             sys::OutsideText(sys::WideToUtf8(id_list)).c_str());
  }
}

void CPelmoraDlg::m_StopPlayWarn() { audio::StopSound(); }

// --- Timers -------------------------------------------------------------------------

intptr_t CPelmoraDlg::OnTimer(intptr_t id) {
  // Both video timers go to OnVideoTimer with their id; unknown ids are ignored and the result is
  // 0 in every case.
  switch (id) {
    case kTimerSingleRetry:
      OnSingleRecallTimer();
      break;
    case kTimerTempRetry:
      OnGroupRecallTimer();
      break;
    case kTimerVideoStart:
    case kTimerVideoDispose:
      OnVideoTimer(static_cast<uint32_t>(id));
      break;
    case kTimerTalkerReports:
      OnTalkerReportsInterval();
      break;
    case kTimerGroupRejoin:
      OnGroupRejoinTimer();
      break;
    case kTimerEndResend:
      OnEndResendTimer();
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace pelmora
