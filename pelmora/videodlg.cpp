/*
 * Drives the spare video dialog. The constructor wires the timer, size and wall-destroy handlers.
 * CreateModeless makes the window once, with its static texts, and through OnInitDialog the wall
 * with its pages, a three-by-three tile grid and a one-second timer. The timer's first tick opens
 * the stream under a random key and points it at the wall's board. ReleaseStream is reached from
 * the wall's close, its destroy and the destructor, and closes that key once. OnSize rescales the
 * texts from the last size seen.
 */
#include "pelmora/videodlg.h"

#include <cmath>
#include <cstdio>

#include "media/video/video_stream.h"
#include "pelmora/console_settings.h"
#include "pelmora/pelmoradlg.h"
#include "pelmora/shell_support.h"
#include "platform/sys/log.h"
#include "platform/sys/text_convert.h"
#include "platform/ui/ui.h"

namespace pelmora {

std::optional<ui::Rect> ScaleToSize(ui::Rect rect, ui::Rect reference, int width, int height) {
  const int from_width = reference.Width();
  const int from_height = reference.Height();
  if (from_width <= 0 || from_height <= 0) return std::nullopt;
  // Multiplying before dividing keeps precision: {10, 20, 110, 60} scaled from a 200 x 100
  // reference to 400 x 50 gives {20, 10, 220, 30}.
  return ui::Rect{rect.left * width / from_width, rect.top * height / from_height, rect.right * width / from_width,
                  rect.bottom * height / from_height};
}

// The wall's own close handler is ReleaseStream, so closing the wall closes the stream.
CVideoDlg::CVideoDlg(CPelmoraDlg& parent) : parent_(parent), wall_([this] { ReleaseStream(); }) {
  ApplyTemplate(*this, kWideDialog);
  OnMessage(ui::WM_TIMER, [this](intptr_t w, intptr_t) { return OnTimer(w); });
  OnMessage(ui::WM_SIZE, [this](intptr_t w, intptr_t l) { return OnSize(w, l); });
  // Every end of the dialog takes the wall's window down; the stream goes
  // first, so that nothing draws for a wall on its way out.
  wall_.OnMessage(ui::WM_DESTROY, [this](intptr_t, intptr_t) -> intptr_t {
    ReleaseStream();
    return 0;
  });
}

CVideoDlg::~CVideoDlg() {
  Destroy();
  ReleaseStream();  // the ui layer may have gone before the dialog
}

bool CVideoDlg::CreateModeless() {
  // A second call returns false. The flag is set only after the window is made, so a failed Create
  // can be tried again.
  if (created_once_) return false;
  if (!Create(parent_.Id(), kWideDialog.caption, TemplateRect(kWideDialog), /*top_level=*/true)) return false;
  created_once_ = true;
  CreateTexts();
  OnInitDialog();
  Show(ui::ShowCmd::Show);
  return true;
}

void CVideoDlg::CreateTexts() {
  // texts_ holds one label per kWideDialogTexts entry; each takes that entry's control id and its
  // dialog-unit rect converted to pixels.
  for (size_t i = 0; i < texts_.size(); ++i) {
    const TemplateText& t = kWideDialogTexts[i];
    texts_[i].Create(Id(), L"Static", DialogUnitsToPixels(t.units), false, t.id);
  }
}

bool CVideoDlg::OnInitDialog() {
  ui::Dialog::OnInitDialog();
  // No icon of its own: the window shows the desktop's default.
  const ui::Rect window = TemplateRect(kWideDialog);
  client_width_ = window.Width();
  client_height_ = window.Height();
  // The texts are placed from the template, so the first resize scales them from the template's
  // size.
  layout_size_ = window;

  if (wall_.Create(Id(), ui::Rect{0, 0, window.Width() - kWallMarginRight, window.Height() - kWallMarginBottom},
                   /*framed=*/false)) {
    WallPages pages;
    pages.host = sys::WideToUtf8(parent_.LoginIp());
    pages.port = CurrentConsoleSettings().web_port;
    pages.user_id = parent_.UserId();
    pages.group_list = parent_.GroupList();
    pages.sos = parent_.SosVideoPending();
    wall_.LoadPages(pages, ui::GetSystemMetrics(ui::SM_CXSCREEN), ui::GetSystemMetrics(ui::SM_CYSCREEN));
    wall_.Show(ui::ShowCmd::Show);
    // sqrt(9) is 3, so the nine tiles form three columns of three.
    wall_.LayoutGrid(kTileLeft, kTileCount, static_cast<int>(std::sqrt(kTileCount)));
    for (int i = 0; i < wall_.TileCount(); ++i) {
      CPreView* tile = wall_.Tile(i);
      tile->Pane().SetBlank(false);
      tile->SetState(1);
      tile->SetMainWindow(Id());
    }
  } else {
    sys::Log(sys::LogLevel::Warning, "video", "the video dialog's wall could not be made");
  }
  SetTimer(kStartTimer, kStartPeriodMs);
  return true;
}

intptr_t CVideoDlg::OnTimer(intptr_t id) {
  // The timer keeps running; only its first tick does anything.
  if (static_cast<uint32_t>(id) == kStartTimer && !started_) StartVideo();
  return 0;
}

void CVideoDlg::StartVideo() {
  const int32_t key = static_cast<int32_t>(NextRandomId());
  const uint32_t ip = parent_.MediaIp();
  const uint32_t port = parent_.MediaPort();
  const uint32_t user_id = parent_.UserId();
  // The key is stored before the open, so ReleaseStream closes it even when the open reports
  // failure.
  stream_key_ = key;
  // A failed open is only logged. The display, heartbeat and flags below are still set for the
  // key, and started_ stops the timer from trying again.
  if (media::OpenVideoStream(key, ip, static_cast<uint16_t>(port), user_id, parent_.PeerId(), 0) != 0) {
    sys::Log(sys::LogLevel::Warning, "video", "the video dialog's stream could not be opened (media server %u:%u)", ip,
             port);
  }
  video_window_ = Id();
  media::SetVideoDisplay(key, Id(), wall_.Board());
  // The media server sends the video where this heartbeat came from.
  media::StartVideoHeartbeat(key, user_id);
  media::SetVideoDisplaySize(key, kDisplayWidth, kDisplayHeight);
  media::SetVideoEnabled(key, 0);
  media::SetVideoRawMode(key, 0, 0);
  started_ = true;
}

void CVideoDlg::ReleaseStream() {
  if (stream_key_ == 0) return;
  media::CloseVideoStream(stream_key_);
  stream_key_ = 0;
}

intptr_t CVideoDlg::OnSize(intptr_t type, intptr_t size) {
  // A minimise leaves both the texts and the reference size as they were.
  if (type == ui::SIZE_MINIMIZED) return 0;
  // The width is in the low 16 bits and the height in the next 16; for example, 0x01E00320 gives
  // 800 x 480.
  const int width = static_cast<int>(size & 0xFFFF);
  const int height = static_cast<int>((size >> 16) & 0xFFFF);
  for (ui::Label& text : texts_) {
    if (!text.IsCreated()) continue;
    if (const std::optional<ui::Rect> scaled = ScaleToSize(text.Placement(), layout_size_, width, height)) {
      text.Move(*scaled);
    }
  }
  // The next resize scales from this size, not from the template's.
  layout_size_ = ui::Rect{0, 0, width, height};
  return 0;
}

}  // namespace pelmora
