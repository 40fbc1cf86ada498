// Message numbers, message-box styles and answers, virtual-key codes and
// screen-metric indexes of the ui layer. The values are the ones the console's
// windows were written against, so a number read in a handler or a trace
// keeps its old meaning. The console's private messages live in
// platform/post/window_messages.h.
#pragma once

#include <cstdint>

#include "platform/post/poster.h"
#include "platform/post/window_messages.h"

namespace ui {

using WindowId = post::WindowId;

// One queued or sent message.
struct Message {
  WindowId window = 0;
  uint32_t msg = 0;
  intptr_t wparam = 0;
  intptr_t lparam = 0;
};

inline constexpr uint32_t WM_DESTROY = 0x0002;
// WM_SIZE: wParam the kind of change, lParam the new client width in the
// low 16 bits and the height in the next 16.
inline constexpr uint32_t WM_SIZE = 0x0005;
inline constexpr intptr_t SIZE_RESTORED = 0;
inline constexpr intptr_t SIZE_MINIMIZED = 1;
inline constexpr intptr_t SIZE_MAXIMIZED = 2;
// WM_SIZE's lParam for a client area of width x height, and back.
constexpr intptr_t SizeParam(int width, int height) {
  return (static_cast<intptr_t>(height & 0xFFFF) << 16) | (width & 0xFFFF);
}
constexpr int SizeParamWidth(intptr_t size) { return static_cast<int>(size & 0xFFFF); }
constexpr int SizeParamHeight(intptr_t size) { return static_cast<int>((size >> 16) & 0xFFFF); }
inline constexpr uint32_t WM_PAINT = 0x000F;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUERYDRAGICON = 0x0037;
inline constexpr uint32_t WM_NCLBUTTONDOWN = 0x00A1;
inline constexpr uint32_t WM_NCLBUTTONDBLCLK = 0x00A3;
inline constexpr uint32_t WM_KEYFIRST = 0x0100;
inline constexpr uint32_t WM_KEYDOWN = 0x0100;
inline constexpr uint32_t WM_KEYUP = 0x0101;
inline constexpr uint32_t WM_CHAR = 0x0102;
inline constexpr uint32_t WM_SYSKEYDOWN = 0x0104;
inline constexpr uint32_t WM_SYSKEYUP = 0x0105;
inline constexpr uint32_t WM_KEYLAST = 0x0109;
inline constexpr uint32_t WM_COMMAND = 0x0111;
// Mouse buttons on a painted window; lParam: x in the low 16 bits, y above.
inline constexpr uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr uint32_t WM_RBUTTONDOWN = 0x0204;
using post::WM_TIMER;
using post::WM_USER;

// True for the keyboard messages (WM_KEYFIRST..WM_KEYLAST); only these carry
// a key code in wParam.
constexpr bool IsKeyboardMessage(uint32_t msg) { return msg >= WM_KEYFIRST && msg <= WM_KEYLAST; }

// Message-box styles (buttons | icon) and answers.
inline constexpr uint32_t MB_OK = 0x0000;
inline constexpr uint32_t MB_OKCANCEL = 0x0001;
inline constexpr uint32_t MB_ICONERROR = 0x0010;
inline constexpr uint32_t MB_ICONQUESTION = 0x0020;
inline constexpr uint32_t MB_ICONWARNING = 0x0030;
inline constexpr uint32_t MB_ICONINFORMATION = 0x0040;
inline constexpr uint32_t MB_TYPEMASK = 0x000F;
inline constexpr uint32_t MB_ICONMASK = 0x00F0;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Virtual-key codes.
inline constexpr int VK_RETURN = 0x0D;
inline constexpr int VK_SHIFT = 0x10;
inline constexpr int VK_CONTROL = 0x11;
inline constexpr int VK_MENU = 0x12;
inline constexpr int VK_ESCAPE = 0x1B;
inline constexpr int VK_F1 = 0x70;
inline constexpr int VK_F5 = 0x74;
inline constexpr int VK_F12 = 0x7B;
// Letters and digits are their upper-case ASCII codes ('A' = 0x41, '0' = 0x30).

// GetSystemMetrics indexes.
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;

// Show commands.
enum class ShowCmd { Hide, Show, ShowMaximized };

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

}  // namespace ui
