// The two plain dialog templates of the console's spare dialogs, and the
// OK / Cancel commands every such dialog answers.
//
// A template gives the caption and a size in dialog units; the window is
// made at the template's place (0, 0) with that size in pixels, measured
// against the dialog font the layouts were drawn for (6 x 13 pixels per
// character). UI thread only.
#pragma once

#include "platform/ui/dialog.h"

namespace pelmora {

struct DialogTemplate {
  int id;
  const wchar_t* caption;
  int width_units;
  int height_units;
};

inline constexpr DialogTemplate kPlainDialog{129, L"Dialog", 316, 183};
inline constexpr DialogTemplate kWideDialog{130, L"Dialog", 561, 274};

// The wide template's six static texts, two rows of three below the area
// its video dialog gives the video wall: ids 1007 to 1012, left to right,
// top row first; rectangles in dialog units.
struct TemplateText {
  int id;
  ui::Rect units;
};
inline constexpr TemplateText kWideDialogTexts[] = {
    {1007, {10, 218, 180, 232}},  {1008, {190, 218, 360, 232}}, {1009, {370, 218, 540, 232}},
    {1010, {10, 242, 180, 256}},  {1011, {190, 242, 360, 256}}, {1012, {370, 242, 540, 256}},
};

// A rectangle in dialog units, in pixels.
ui::Rect DialogUnitsToPixels(ui::Rect units);
// The template's rectangle in pixels.
ui::Rect TemplateRect(const DialogTemplate& t);

// Gives the dialog the template's caption and place, and makes WM_COMMAND
// IDOK / IDCANCEL (what the template's two buttons send) end a modal run
// with that id, or destroy the window when it runs modeless. Closing the
// window is Cancel.
void ApplyTemplate(ui::Dialog& dialog, const DialogTemplate& t);

}  // namespace pelmora
