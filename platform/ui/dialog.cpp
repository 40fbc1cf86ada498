/*
 * Runs a window modally around a Frame on DoModal's stack, which frame_ points at only while the
 * loop runs. EndDialog ends that frame through the core, or before the loop only records the
 * result. OnDestroyed ends the loop with -1, and DefaultProc sends WM_CLOSE, IDOK and IDCANCEL to
 * OnOK and OnCancel.
 */
#include "platform/ui/dialog.h"

#include "platform/ui/core.h"

namespace ui {
using detail::Core;

struct Dialog::Frame {
  detail::ModalFrame modal;
};

Dialog::~Dialog() {
  // An object destroyed while its loop runs ends that loop with IDCANCEL.
  if (frame_ != nullptr) EndDialog(IDCANCEL);
}

int Dialog::DoModal(WindowId owner) {
  Core* core = Core::Get();
  if (core == nullptr || IsCreated()) return -1;
  if (!Create(owner, title_, rect_, /*top_level=*/true)) return -1;
  Frame frame;
  frame_ = &frame;
  end_requested_ = false;
  core->backend().SetModalNative(Id(), true);
  OnInitDialog();
  // EndDialog called in OnInitDialog ends the frame at once, and the dialog is never shown.
  if (end_requested_) {
    core->EndModal(frame.modal, end_result_);
  } else if (IsCreated()) {
    Show(ShowCmd::Show);
  }
  // OnInitDialog may have destroyed the window; then no loop runs.
  if (!frame.modal.ended && IsCreated()) core->backend().RunModal(frame.modal);
  frame_ = nullptr;
  // A loop that was never ended yields -1.
  int result = frame.modal.ended ? frame.modal.result : -1;
  Destroy();
  return result;
}

void Dialog::EndDialog(int result) {
  if (frame_ == nullptr) {
    end_requested_ = true;
    end_result_ = result;
    return;
  }
  if (Core* core = Core::Get()) {
    core->EndModal(frame_->modal, result);
  } else {
    // With no core running, the frame is marked ended directly so that DoModal still returns this
    // result.
    frame_->modal.ended = true;
    frame_->modal.result = result;
  }
}

bool Dialog::PreTranslateMessage(const Message& message) {
  if (message.msg != WM_KEYDOWN || message.wparam != VK_ESCAPE) return false;
  SendMessage(WM_COMMAND, IDCANCEL, 0);
  return true;
}

void Dialog::OnDestroyed() {
  if (frame_ == nullptr || frame_->modal.ended) return;
  if (Core* core = Core::Get()) core->EndModal(frame_->modal, -1);
}

intptr_t Dialog::DefaultProc(uint32_t msg, intptr_t wparam, intptr_t lparam) {
  if (msg == WM_CLOSE) {
    OnCancel();
    return 0;
  }
  // Only the low 16 bits hold the command id, so the high word is ignored.
  if (msg == WM_COMMAND && (wparam & 0xFFFF) == IDOK) {
    OnOK();
    return 0;
  }
  if (msg == WM_COMMAND && (wparam & 0xFFFF) == IDCANCEL) {
    OnCancel();
    return 0;
  }
  return Window::DefaultProc(msg, wparam, lparam);
}

}  // namespace ui
