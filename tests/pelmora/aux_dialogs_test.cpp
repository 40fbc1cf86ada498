// The spare plain dialogs on the headless ui backend: the modal one's title
// and place, OK and Cancel, and the modeless one's life.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pelmora/dialog_template.h"
#include "pelmora/modaldlg.h"
#include "pelmora/modallessdlg.h"
#include "platform/ui/headless.h"
#include "platform/ui/ui.h"
#include "platform/ui/window.h"

namespace {

// Each test gets a fresh headless backend and a 1000x800 top-level owner window; TearDown destroys
// the owner before shutting the backend down.
class AuxDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ui::Initialize(ui::BackendKind::Headless));
    ASSERT_TRUE(owner_.Create(0, L"owner", {0, 0, 1000, 800}, true));
  }
  void TearDown() override {
    owner_.Destroy();
    ui::Shutdown();
  }
  ui::Window owner_;
};

TEST_F(AuxDialogs, ModalDialogTakesTitleAndPlaceOnlyWhenGiven) {
  const ui::Rect wide = pelmora::TemplateRect(pelmora::kWideDialog);
  // The wide template's rectangle is what a modal dialog shows when its own rect is empty.
  EXPECT_EQ(wide, (ui::Rect{0, 0, 841, 445}));
  struct Case {
    const char* name;
    std::wstring title;
    ui::Rect rect;
    std::wstring shown_title;
    ui::Rect shown_rect;
    int button;
  };
  const Case cases[] = {
      {"nothing set", L"", {}, L"Dialog", wide, ui::IDOK},
      {"title only", L"Calls", {}, L"Calls", wide, ui::IDCANCEL},
      {"place only", L"", {10, 20, 310, 220}, L"Dialog", {10, 20, 310, 220}, ui::IDOK},
      {"both", L"Calls", {5, 5, 105, 55}, L"Calls", {5, 5, 105, 55}, ui::IDOK},
      {"a rectangle without width is empty", L"", {10, 20, 10, 220}, L"Dialog", wide, ui::IDOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pelmora::CModalDlg dlg(owner_.Id());
    dlg.title = c.title;
    dlg.rect = c.rect;
    std::optional<ui::headless::WindowState> seen;
    // DoModal blocks in its own loop, so the state check and the closing command are scheduled on
    // the headless timer to run inside that loop while the window still exists.
    ui::headless::After(10, [&] {
      seen = ui::headless::StateOf(dlg.Id());
      dlg.PostMessage(ui::WM_COMMAND, c.button, 0);
    });
    // DoModal returns the id of the command that ended it, so IDCANCEL comes back for the "title
    // only" case.
    EXPECT_EQ(dlg.DoModal(), c.button);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->title, c.shown_title);
    EXPECT_EQ(seen->rect, c.shown_rect);
    EXPECT_TRUE(seen->modal && seen->shown && seen->top_level);
    EXPECT_FALSE(dlg.IsCreated());
  }
}

TEST_F(AuxDialogs, ModelessDialogLivesInTheCallersLoopUntilOkCancelOrClose) {
  const ui::Rect plain = pelmora::TemplateRect(pelmora::kPlainDialog);
  EXPECT_EQ(plain, (ui::Rect{0, 0, 474, 297}));
  struct Case {
    const char* name;
    uint32_t msg;
    intptr_t wparam;
  };
  const Case cases[] = {{"OK", ui::WM_COMMAND, ui::IDOK},
                        {"Cancel", ui::WM_COMMAND, ui::IDCANCEL},
                        {"close", ui::WM_CLOSE, 0}};
  // One dialog object serves every case: after each close, CreateModeless must succeed again on
  // the same object.
  pelmora::CModalLessDlg dlg(owner_.Id());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dlg.CreateModeless());
    EXPECT_FALSE(dlg.CreateModeless());  // one window at a time
    auto state = ui::headless::StateOf(dlg.Id());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->title, L"Dialog");
    EXPECT_EQ(state->rect, plain);
    EXPECT_TRUE(state->shown && state->top_level);
    EXPECT_FALSE(state->modal);
    EXPECT_EQ(dlg.Parent(), owner_.Id());

    // Command id 7 is neither IDOK nor IDCANCEL, so the dialog must stay open.
    dlg.PostMessage(ui::WM_COMMAND, 7, 0);  // another command changes nothing
    // With no modal loop, posted messages only run when the test drains the queue itself.
    ui::headless::RunUntilIdle();
    EXPECT_TRUE(dlg.IsCreated());
    dlg.PostMessage(c.msg, c.wparam, 0);
    ui::headless::RunUntilIdle();
    EXPECT_FALSE(dlg.IsCreated());
  }
  // The owner takes an open one with it.
  ASSERT_TRUE(dlg.CreateModeless());
  // Destroying the owner also destroys its open modeless dialog.
  owner_.Destroy();
  EXPECT_FALSE(dlg.IsCreated());
}

}  // namespace
