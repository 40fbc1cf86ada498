/*
 * Wraps controls that a backend creates and owns, each named by a handle from a counter that only
 * goes up. CreateControl asks the backend to make the control and keeps its parent, id and rect
 * only on success. Every other call first checks IsCreated, which asks the backend whether the
 * handle still exists, so a control whose window is gone gives empty text and ignores changes. The
 * derived Create methods only fill a ControlSpec, and Ipv4Fields parses dotted text that Address
 * packs into one number.
 */
#include "platform/ui/controls.h"

#include <cstdio>

#include "platform/ui/core.h"

namespace ui {
using detail::Core;

namespace {
// Handles are never reused, so a stale one names nothing. UI thread only.
ControlHandle g_next_handle = 1;
}  // namespace

Control::~Control() { Destroy(); }

bool Control::CreateControl(WindowId parent, const ControlSpec& spec) {
  Core* core = Core::Get();
  // Creation fails on a second create, with no running core, or when the parent window is not
  // registered.
  if (core == nullptr || IsCreated() || !core->Exists(parent)) return false;
  // The handle is used up even when the backend then fails, so handles are never handed out twice.
  const ControlHandle handle = g_next_handle++;
  if (!core->backend().CreateControl(handle, parent, spec)) return false;
  handle_ = handle;
  parent_ = parent;
  id_ = spec.id;
  rect_ = spec.rect;
  return true;
}

bool Control::IsCreated() const {
  Core* core = Core::Get();
  // A handle of 0 means the control was never created or was destroyed; the backend check covers a
  // control removed along with its window.
  return core != nullptr && handle_ != 0 && core->backend().HasControl(handle_);
}

std::wstring Control::Text() const {
  return IsCreated() ? Core::Get()->backend().ControlText(handle_) : std::wstring();
}

void Control::SetText(const std::wstring& text) {
  if (IsCreated()) Core::Get()->backend().SetControlText(handle_, text);
}

void Control::Move(Rect rect) {
  if (!IsCreated()) return;
  Core::Get()->backend().MoveControl(handle_, rect);
  rect_ = rect;
}

void Control::SetFocus() {
  if (IsCreated()) Core::Get()->backend().FocusControl(handle_);
}

void Control::Destroy() {
  if (IsCreated()) Core::Get()->backend().DestroyControl(handle_);
  // Resetting even when the control is already gone keeps later calls and the destructor from
  // reaching the backend.
  handle_ = 0;
}

bool Label::Create(WindowId parent, const std::wstring& text, Rect rect, bool centered, int id) {
  ControlSpec spec;
  spec.kind = ControlKind::Label;
  spec.id = id;
  spec.text = text;
  spec.rect = rect;
  spec.centered = centered;
  return CreateControl(parent, spec);
}

bool Edit::Create(WindowId parent, int id, Rect rect, bool masked) {
  ControlSpec spec;
  spec.kind = ControlKind::Edit;
  spec.id = id;
  spec.rect = rect;
  spec.masked = masked;
  return CreateControl(parent, spec);
}

bool PushButton::Create(WindowId parent, int id, const std::wstring& text, Rect rect, bool default_button) {
  ControlSpec spec;
  spec.kind = ControlKind::Button;
  spec.id = id;
  spec.text = text;
  spec.rect = rect;
  spec.default_button = default_button;
  return CreateControl(parent, spec);
}

bool IpAddressField::Create(WindowId parent, int id, Rect rect) {
  ControlSpec spec;
  spec.kind = ControlKind::IpAddress;
  spec.id = id;
  spec.rect = rect;
  return CreateControl(parent, spec);
}

uint32_t IpAddressField::Address() const {
  const std::array<uint8_t, 4> f = Ipv4Fields(Text());
  return (uint32_t{f[0]} << 24) | (uint32_t{f[1]} << 16) | (uint32_t{f[2]} << 8) | f[3];
}

std::array<uint8_t, 4> Ipv4Fields(std::wstring_view text) {
  std::array<uint8_t, 4> fields{};
  size_t field = 0;
  uint32_t value = 0;
  bool bad = false;
  auto close = [&] {
    // Fields past the fourth are counted but not stored, and a value over 255 is clamped to 255.
    if (field < fields.size()) fields[field] = bad ? 0 : static_cast<uint8_t>(value > 255 ? 255 : value);
    ++field;
    value = 0;
    bad = false;
  };
  for (wchar_t c : text) {
    if (c == L'.') {
      close();
      continue;
    }
    if (c >= L'0' && c <= L'9') {
      // Digits stop adding once the value passes 255, so it cannot overflow: "999" goes 9, 99,
      // 999, and further digits are ignored before the clamp.
      if (value <= 255) value = value * 10 + static_cast<uint32_t>(c - L'0');
    } else {
      bad = true;  // a field with anything but digits reads as blank
    }
  }
  // This closes the last field. "1..2" gives 1,0,2,0, and empty text gives all zeros.
  close();
  return fields;
}

}  // namespace ui
