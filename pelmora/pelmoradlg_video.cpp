// The main dialog's video call control: the page methods that place a video
// call and show, hide and close its wall, the video start timer (the stream
// opens once a member answered) and the wall's disposal. UI thread.
#include <cstdio>

#include "media/shell_hooks.h"
#include "media/video/video_slots.h"
#include "media/video/video_stream.h"
#include "pelmora/console_settings.h"
#include "pelmora/language_texts.h"
#include "pelmora/pelmoradlg.h"
#include "pelmora/shell_support.h"
#include "pelmora/video_wall.h"
#include "pelmora/video_wall_threads.h"
#include "platform/sys/log.h"
#include "platform/sys/text_convert.h"
#include "platform/ui/ui.h"
#include "proto/call_signalling.h"

namespace pelmora {
namespace {

// Longest member list (in bytes of UTF-8) a video call request carries.
constexpr size_t kMaxVideoMemberListBytes = 199;

// The wall covers the main window's inside, which a window manager's title
// bar and borders make smaller than the screen.
int MainWidth() { return ui::GetClientRect(ui::MainWindow()).Width(); }
int MainHeight() { return ui::GetClientRect(ui::MainWindow()).Height(); }

}  // namespace

// --- Page methods ---------------------------------------------------------------------

int32_t CPelmoraDlg::m_video_call(int32_t user_id, const std::wstring& member_list) {
  return PlaceVideoCall(user_id, member_list, WallLayout::Tiles);
}

int32_t CPelmoraDlg::PlaceVideoCall(int32_t user_id, const std::wstring& member_list, WallLayout layout) {
  const size_t semi = member_list.find(L';');
  video_list_split_ = semi == std::wstring::npos ? -1 : static_cast<int32_t>(semi);
  if (wall_state_.load() == WallState::Open) {
    ShowLanguageMessage(static_cast<int>(LanguageMessage::VideoConferenceBusy));
    return 1;
  }
  if (sys::WideToUtf8(member_list).size() > kMaxVideoMemberListBytes) {
    ShowMessage(L"The member list is too long for one video call (at most 199 characters).");
    return 1;
  }
  // A closed wall only waits for its disposal: it goes now, before the new
  // call's wall takes its place.
  if (wall_state_.load() == WallState::Closed) OnWallDisposal();
  if (CallIsOpen()) {
    // A temporary group or video call is closed as the page's close of the
    // video closes it; a taken incoming call ends by the single call's
    // hang-up, which clears its word.
    if (call_.Is(CallPhase::Temporary)) {
      CloseVideoAndGroupCall();
    } else {
      EndCurrentCall();
    }
  }
  RequestVideoCall(user_id, member_list);
  OpenVideoWall(layout);
  return 1;
}

void CPelmoraDlg::RequestVideoCall(int32_t user_id, const std::wstring& member_list) {
  CallState call = NewCall(CallPhase::Temporary);
  call.video = true;
  call.member_list = member_list;
  call.members = sys::WideToUtf8(member_list);
  call.progress = CallProgress::Placing;
  const std::string members = call.members;
  video_call_owner_id_ = UserId();
  SetCall(std::move(call));
  CallTypeGlobal.store(kCallTemporary);
  {
    std::lock_guard<std::mutex> lock(text_mu_);
    called_party_ = std::to_string(user_id) + ";" + members;
    group_list_ = member_list;
  }
  StopEndResends({StartKind::GroupCall, 0, members});
  proto::SendCallGroupUserReq(proto::kVideoCall, static_cast<uint32_t>(user_id), members);
  SetCallTimer(kTimerVideoStart, 1000);
  // Unanswered, it is offered again as a temporary group call is.
  SetCallTimer(kTimerTempRetry, 33000);
}

void CPelmoraDlg::AnswerVideoRecall(bool again) {
  // The prompt was answered for the current video call (AskRecall); a
  // member may have answered meanwhile, or the wall gone: nothing to recall.
  if (!call_.IsVideo() || wall_state_.load() != WallState::Open || call_.member_answered) return;
  if (!again) {
    m_CloseVideoWin();
    return;
  }
  // The unanswered call ends as the page's next call would end it; the wall
  // stays for the call placed again.
  const std::wstring members = call_.member_list;
  EndCurrentCall();
  RequestVideoCall(static_cast<int32_t>(UserId()), members);
}

void CPelmoraDlg::m_CloseVideoWin() {
  tile_refresh_.store(false);
  // The captions and refreshes end before the maps they read are emptied.
  wall_threads_->Stop();
  media::VideoSlots().ClearCaptionSources();
  MemberNames().Clear();
  media::VideoSlots().ClearSlots();
  // Only a video call that is current is ended. A wall that outlived its
  // call (a join or a single call took its place) closes alone, and the
  // call that is current goes on untouched.
  if (call_.IsVideo()) CloseVideoAndGroupCall();
  CloseVideoWall();
  // An SOS's video question still open stays open: it ends only on its own
  // answer or a newer SOS.
  sos_video_pending_.store(false);
}

void CPelmoraDlg::m_ShowVideoWin() {
  if (!video_wall_) {
    ShowLanguageMessage(static_cast<int>(LanguageMessage::VideoCallClosed));
    return;
  }
  video_wall_->PostMessage(post::WM_VIDEO_REFRESH, static_cast<intptr_t>(PeerId()), 0);
  video_wall_->Show(ui::ShowCmd::Show);
}

void CPelmoraDlg::m_HideVideoWin() {
  if (video_wall_) video_wall_->Show(ui::ShowCmd::Hide);
}

int32_t CPelmoraDlg::m_CHeckVideoStatus() { return video_wall_ ? 1 : 0; }

int32_t CPelmoraDlg::m_CHeckSingelVideo() { return video_list_split_ == -1 ? 1 : 0; }

void CPelmoraDlg::m_CBrushVideoWin(int32_t) { tile_refresh_.store(true); }

void CPelmoraDlg::m_SetVideoNum(int32_t pane_count) { pane_count_setting_ = pane_count; }

void CPelmoraDlg::CloseVideoAndGroupCall() { CloseVideoCallAtServer(video_call_owner_id_, UserId()); }

int32_t CPelmoraDlg::CloseVideoCall(uint32_t user_id) {
  CloseVideoCallAtServer(user_id, 0);
  return 1;
}

void CPelmoraDlg::CloseVideoCallAtServer(uint32_t own, uint32_t second_own) {
  if (!call_.Is(CallPhase::Temporary)) {
    // Its call already ended (the page's end, a new call): the call that
    // is current now is not the wall's.
    sys::Log(sys::LogLevel::Debug, "video", "no video call to close (%s)", CallPhaseName(call_.kind));
    return;
  }
  // Its timers (the video start among them) go with the call: an unanswered
  // call that ends opens no stream later.
  EndGroupCall(own, second_own);
}

void CPelmoraDlg::SetSosVideoCaption() {
  if (video_wall_) video_wall_->SetTitle(LanguageTexts::Lookup(LanguageMessage::SosVideoCaption, language_));
}

// --- The wall -------------------------------------------------------------------------

void CPelmoraDlg::OpenVideoWall(WallLayout layout) {
  const int width = MainWidth();
  const int height = MainHeight();
  const bool sos = layout == WallLayout::Sos;
  auto wall = std::make_unique<CPanel>([this] { OnWallClose(); });
  const ui::Rect rect = sos ? ui::Rect{width * 3 / 10, height / 4, width * 3 / 10 + width / 2, height / 4 + height / 2}
                            : ui::Rect{0, 0, width, height};
  if (!wall->Create(Id(), rect, /*framed=*/sos)) {
    sys::Log(sys::LogLevel::Warning, "video", "the video wall could not be made");
    return;
  }
  video_wall_ = std::move(wall);
  video_wall_window_.store(video_wall_->Id());
  sos_wall_ = sos;
  SetWallState(WallState::Open);
  // The wall shows who talks until it goes (OnWallDisposal).
  media::SuppressTalkerReports.store(true);
  WallPages pages;
  pages.host = sys::WideToUtf8(login_.ip);
  pages.port = CurrentConsoleSettings().web_port;
  pages.user_id = UserId();
  pages.group_list = GroupList();
  pages.sos = sos;
  video_wall_->LoadPages(pages, width, height);
  if (sos) {
    SetSosVideoCaption();
    video_wall_->Show(ui::ShowCmd::Show);
    video_wall_->BringToFront();
    video_wall_->LayoutOneTile(width / 10, 1);
  } else {
    video_wall_->Show(ui::ShowCmd::Show);
    if (IsPaneCount(pane_count_setting_)) pane_count_ = pane_count_setting_;
    video_wall_->LayoutTiles(width / 5, pane_count_);
  }
  for (int i = 0; i < video_wall_->TileCount(); ++i) {
    CPreView* tile = video_wall_->Tile(i);
    tile->Pane().SetBlank(false);
    tile->SetState(1);
    tile->SetMainWindow(Id());
  }
}

void CPelmoraDlg::OnWallClose() {
  // Its stream first, then the call while it is the wall's, then the wall
  // goes as after the page's close.
  media::CloseVideoStream(video_stream_key_);
  video_stream_key_ = 0;
  if (call_.IsVideo()) CloseVideoCall(UserId());
  if (sos_video_pending_.load()) m_CloseVideoWin();
  CloseVideoWall();
}

void CPelmoraDlg::CloseVideoWall() {
  if (wall_state_.load() != WallState::Open) return;
  m_HideVideoWin();
  SetWallState(WallState::Closed);
  SetTimer(kTimerVideoDispose, 2000);
}

void CPelmoraDlg::SetWallState(WallState state) { wall_state_.store(state); }

void CPelmoraDlg::DisposeVideoWall() {
  wall_threads_->Stop();
  // Nothing may draw into the wall once it goes.
  if (video_stream_key_ != 0) {
    media::CloseVideoStream(video_stream_key_);
    video_stream_key_ = 0;
  }
  video_wall_window_.store(0);
  video_wall_.reset();
  SetWallState(WallState::None);
}

// --- Timers ---------------------------------------------------------------------------

void CPelmoraDlg::OnVideoTimer(uint32_t id) {
  if (id == kTimerVideoStart && CallTimerIsCurrent(kTimerVideoStart)) OnVideoStartTick();
  if (id == kTimerVideoDispose) OnWallDisposal();
}

void CPelmoraDlg::OnVideoStartTick() {
  const int32_t key = static_cast<int32_t>(NextRandomId());
  if (!video_wall_ || !call_.IsVideo()) {
    KillCallTimer(kTimerVideoStart);
    sys::Log(sys::LogLevel::Warning, "video", "no video wall or video call: the video stream is not opened");
    return;
  }
  if (!call_.member_answered) return;
  video_stream_key_ = key;
  const int width = MainWidth();
  const int height = MainHeight();
  if (media::OpenVideoStream(key, media_ip_.load(), static_cast<uint16_t>(media_port_.load()), UserId(), PeerId(),
                             0) != 0) {
    sys::Log(sys::LogLevel::Warning, "video", "the video stream could not be opened (media server %u:%u)",
             media_ip_.load(), media_port_.load());
  }
  media::SetVideoDisplay(key, Id(), video_wall_->Board());
  media::StartVideoHeartbeat(key, UserId());
  // The pictures are made at the size of the tiles they are drawn in, now
  // and after every new layout of the wall. Every wall has tiles: one the
  // page set a pane count without a layout for keeps its last layout.
  video_wall_->FollowPictureSize([this](PictureSize size) {
    // Nothing once the wall's stream is closed.
    if (video_stream_key_ != 0) media::SetVideoDisplaySize(video_stream_key_, size.width, size.height);
  });
  media::SetVideoEnabled(key, 0);
  media::SetVideoRawMode(key, 0, 0);
  const ConsoleSettings& settings = CurrentConsoleSettings();
  VideoWallThreads::Wall wall{video_wall_->Board(), video_wall_->TileCount(), width, height};
  wall_threads_->Start(std::move(wall), {settings.caption_period, settings.tile_refresh_period}, video_call_active_,
                       tile_refresh_);
  KillCallTimer(kTimerVideoStart);
}

void CPelmoraDlg::OnWallDisposal() {
  if (video_wall_) {
    KillTimer(kTimerVideoDispose);
    DisposeVideoWall();
  }
  media::SuppressTalkerReports.store(false);
  media::VideoSlots().ClearSlots();
  KillTimer(kTimerVideoDispose);
}

}  // namespace pelmora
