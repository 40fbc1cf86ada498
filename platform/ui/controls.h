// Form controls placed in a window: a static label, a one-line edit (optionally
// masked for passwords), a push button that sends its command id to the
// window, and an IPv4 address field. They are what dialogs are built from.
//
// A control lives inside the window it was created in: the window's
// destruction takes the control with it (the object then answers as not
// created, with empty text). Destroying the object removes a control that
// still exists. A button click reaches the window as WM_COMMAND with wParam
// = the button's id (lParam 0), sent at once, as the dialog manager did.
//
// Backends: GTK widgets in the window's container under the gtk backend; a
// recorded state under the headless one, which tests read and drive through
// ui::headless (ControlsOf, SetControlText, ClickButton).
//
// Thread: UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ui/messages.h"

namespace ui {

enum class ControlKind { Label, Edit, Button, IpAddress };

// What a backend creates. Internal to the layer and its tests.
struct ControlSpec {
  ControlKind kind = ControlKind::Label;
  int id = 0;                   // command id of a button; any id of the others (0: none)
  std::wstring text;            // a label's or button's text
  Rect rect;                    // in the parent's coordinates
  bool masked = false;          // edit: shows no characters
  bool default_button = false;  // button: Enter in the window presses it
  bool centered = false;        // label: centred both ways
};

using ControlHandle = uint32_t;

class Control {
 public:
  Control() = default;
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // True while the control exists (its window has not gone).
  bool IsCreated() const;
  WindowId Parent() const { return parent_; }
  int Id() const { return id_; }

  std::wstring Text() const;
  void SetText(const std::wstring& text);
  // Where the control sits in its window; Move places it anew.
  Rect Placement() const { return rect_; }
  void Move(Rect rect);
  // Gives the control the keyboard focus.
  void SetFocus();
  void Destroy();

 protected:
  bool CreateControl(WindowId parent, const ControlSpec& spec);

 private:
  ControlHandle handle_ = 0;
  WindowId parent_ = 0;
  int id_ = 0;
  Rect rect_;
};

class Label : public Control {
 public:
  // id: the label's own id (0: none), by which a window finds its texts.
  bool Create(WindowId parent, const std::wstring& text, Rect rect, bool centered = false, int id = 0);
};

class Edit : public Control {
 public:
  bool Create(WindowId parent, int id, Rect rect, bool masked = false);
};

class PushButton : public Control {
 public:
  bool Create(WindowId parent, int id, const std::wstring& text, Rect rect, bool default_button = false);
};

// Four decimal fields of 0..255. The text is dotted ("10.1.2.3"); the
// address reads fields from the left, a blank or missing field as 0 and a
// larger number as 255.
class IpAddressField : public Control {
 public:
  bool Create(WindowId parent, int id, Rect rect);
  // The address with the first field in the highest byte.
  uint32_t Address() const;
};

// The fields of dotted text as IpAddressField reads them.
std::array<uint8_t, 4> Ipv4Fields(std::wstring_view text);
// True for a character the address field lets the user type.
constexpr bool IsIpv4FieldChar(wchar_t c) { return (c >= L'0' && c <= L'9') || c == L'.'; }
inline constexpr int kIpv4TextMax = 15;  // "255.255.255.255"

}  // namespace ui
