// The headless backend: the loop, the virtual clock, scripted message boxes.
#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <unordered_map>

#include "platform/ui/backend.h"
#include "platform/ui/core.h"
#include "platform/ui/headless.h"
#include "platform/ui/window.h"

namespace ui::detail {
namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// The shortest period a timer runs at, as on the system the console targets.
constexpr int64_t kMinimumPeriodMs = 10;

class HeadlessBackend : public Backend {
 public:
  void Wake() override {}  // the core's condition variable wakes WaitForPosted

  // A scripted answer comes at its own time, whichever loop runs then: an
  // older box answered under a newer one is answered and hidden, and this
  // loop goes on.
  void RunModal(ModalFrame& frame) override {
    Core& core = *Core::Get();
    const int64_t horizon = now_ + horizon_ms_;
    while (!frame.ended) {
      if (core.DispatchOne()) continue;
      const NextEvent next = Next();
      if (next.at == kNever) {
        if (!core.WaitForPosted(idle_limit_)) GiveUp(frame);
        continue;
      }
      if (next.closing == nullptr && next.at > horizon) {
        GiveUp(frame);
        continue;
      }
      Happen(next);
    }
  }

  bool CreateNative(WindowId id, WindowId parent, const std::wstring& title, Rect rect,
                    bool top_level) override {
    headless::WindowState state;
    state.title = title;
    state.rect = rect;
    state.top_level = top_level;
    windows_[id] = state;
    return true;
  }
  void DestroyNative(WindowId id) override {
    windows_.erase(id);
    std::erase_if(controls_, [id](const auto& c) { return c.second.parent == id; });
  }
  void ShowNative(WindowId id, ShowCmd cmd) override {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    it->second.shown = cmd != ShowCmd::Hide;
    if (cmd == ShowCmd::ShowMaximized) {
      it->second.maximized = true;
      it->second.rect = Rect{0, 0, width_, height_};
    }
  }
  void MoveNative(WindowId id, Rect rect) override {
    if (auto it = windows_.find(id); it != windows_.end()) it->second.rect = rect;
  }
  void SetTitleNative(WindowId id, const std::wstring& title) override {
    if (auto it = windows_.find(id); it != windows_.end()) it->second.title = title;
  }
  void SetModalNative(WindowId id, bool modal) override {
    if (auto it = windows_.find(id); it != windows_.end()) it->second.modal = modal;
  }
  void RaiseNative(WindowId id) override {
    if (auto it = windows_.find(id); it != windows_.end()) ++it->second.raised;
  }
  void SetPaintableNative(WindowId id) override {
    if (auto it = windows_.find(id); it != windows_.end()) it->second.paintable = true;
  }
  void InvalidateNative(WindowId id) override {
    if (auto it = windows_.find(id); it != windows_.end()) ++it->second.invalidations;
  }

  bool CreateControl(ControlHandle handle, WindowId parent, const ControlSpec& spec) override {
    if (windows_.find(parent) == windows_.end()) return false;
    controls_[handle] = HeadlessControl{parent, headless::ControlState{spec, false}};
    return true;
  }
  void DestroyControl(ControlHandle handle) override { controls_.erase(handle); }
  bool HasControl(ControlHandle handle) const override { return controls_.count(handle) != 0; }
  std::wstring ControlText(ControlHandle handle) const override {
    auto it = controls_.find(handle);
    return it == controls_.end() ? std::wstring() : it->second.state.spec.text;
  }
  void SetControlText(ControlHandle handle, const std::wstring& text) override {
    if (auto it = controls_.find(handle); it != controls_.end()) it->second.state.spec.text = text;
  }
  void MoveControl(ControlHandle handle, Rect rect) override {
    if (auto it = controls_.find(handle); it != controls_.end()) it->second.state.spec.rect = rect;
  }
  void FocusControl(ControlHandle handle) override {
    auto it = controls_.find(handle);
    if (it == controls_.end()) return;
    for (auto& [h, c] : controls_)
      if (c.parent == it->second.parent) c.state.focused = h == handle;
  }

  // Controls of a window in creation order (handles grow).
  std::vector<std::pair<ControlHandle, headless::ControlState*>> ControlsOf(WindowId window) {
    std::vector<std::pair<ControlHandle, headless::ControlState*>> out;
    for (auto& [h, c] : controls_)
      if (c.parent == window) out.emplace_back(h, &c.state);
    return out;
  }

  void StartTimer(TimerKey key, uint32_t period_ms) override {
    int64_t period = std::max<int64_t>(period_ms, kMinimumPeriodMs);
    timers_[key] = Timer{period, now_ + period};
  }
  void StopTimer(TimerKey key) override { timers_.erase(key); }

  void OpenMessageBox(const MessageBoxRecord& record, ModalFrame& frame) override {
    Core& core = *Core::Get();
    log_.push_back(record);
    headless::ScriptedAnswer script;
    if (!script_.empty()) {
      script = std::move(script_.front());
      script_.pop_front();
    }
    const MessageBoxId id = frame.box;
    const bool hold = static_cast<bool>(script.while_open);
    open_boxes_.push_back(OpenBox{&frame, id, now_ + std::max<int64_t>(script.open_for_ms, 0), script.answer, hold});
    core.OnBoxShown(record);
    if (!hold) return;
    // The loops it runs may answer the box otherwise, and then the frame
    // may be gone: the box is found again by its id.
    if (!frame.ended) script.while_open();
    for (OpenBox& b : open_boxes_)
      if (b.id == id) b.held = false;
  }

  // The box left open_boxes_ when it was answered, unless the layer shuts
  // down with it open.
  void HideMessageBox(ModalFrame& frame) override { Forget(frame); }
  void CloseMessageBox(ModalFrame& frame) override { Forget(frame); }

  std::vector<MessageBoxId> OpenBoxIds() const {
    std::vector<MessageBoxId> ids;
    for (const OpenBox& b : open_boxes_) ids.push_back(b.frame->box);
    return ids;
  }

  int64_t NowMs() override { return now_; }

  int SystemMetric(int index) override {
    if (index == SM_CXSCREEN) return width_;
    if (index == SM_CYSCREEN) return height_;
    return 0;
  }

  Rect ClientRectNative(WindowId id) override {
    auto it = windows_.find(id);
    return it == windows_.end() ? Rect{} : Rect{0, 0, it->second.rect.Width(), it->second.rect.Height()};
  }

  // A window manager sizes a top-level window's inside; the window hears of
  // it by a posted WM_SIZE.
  bool SetInside(WindowId id, int width, int height) {
    auto it = windows_.find(id);
    if (it == windows_.end() || !it->second.top_level) return false;
    Rect& r = it->second.rect;
    r = Rect{r.left, r.top, r.left + width, r.top + height};
    return Core::Get()->Post(id, WM_SIZE, it->second.maximized ? SIZE_MAXIMIZED : SIZE_RESTORED,
                             SizeParam(width, height));
  }

  // Controls (headless.h).
  int64_t now_ = 0;

  void AdvanceBy(int64_t ms) {
    Core& core = *Core::Get();
    const int64_t target = now_ + std::max<int64_t>(ms, 0);
    for (;;) {
      while (core.DispatchOne()) {
      }
      const NextEvent next = Next();
      if (next.at > target) break;
      Happen(next);
    }
    now_ = std::max(now_, target);
  }

  // Delivers what waits and gives the scripted answers due by now; the
  // clock does not move.
  void RunUntilIdle() {
    Core& core = *Core::Get();
    do {
      while (core.DispatchOne()) {
      }
    } while (AnswerDueBox());
  }

  // Gives the scripted answer of one open box whose time has come (of two,
  // the one RunModal would take first); false when none is due.
  bool AnswerDueBox() {
    const OpenBox* closing = NextScriptedClose();
    if (closing == nullptr || closing->close_at > now_) return false;
    Core::Get()->EndModal(*closing->frame, closing->answer);  // hides it: closing goes
    return true;
  }

  void JumpBy(int64_t ms) {
    now_ += std::max<int64_t>(ms, 0);
    ElapseTimers();
  }

  void Schedule(int64_t when, std::function<void()> action) {
    actions_.emplace(std::make_pair(when, seq_++), std::move(action));
  }

  void Script(headless::ScriptedAnswer a) { script_.push_back(std::move(a)); }
  std::vector<MessageBoxRecord>& Log() { return log_; }
  std::optional<headless::WindowState> StateOf(WindowId id) const {
    auto it = windows_.find(id);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  void SetScreen(int w, int h) {
    width_ = w;
    height_ = h;
  }
  void SetLimits(std::chrono::milliseconds idle, int64_t horizon) {
    idle_limit_ = idle;
    horizon_ms_ = horizon;
  }
  int TimedOut() const { return timed_out_; }

 private:
  struct Timer {
    int64_t period;
    int64_t deadline;
  };

  // A box on the screen: shown and not yet answered.
  struct OpenBox {
    ModalFrame* frame;  // the core's, until the box is hidden or closed
    MessageBoxId id;
    int64_t close_at;   // its scripted answer's time
    int answer;
    bool held;          // its script's while_open runs: the answer waits for it
  };

  // What virtual time brings next: at, and the box whose scripted answer
  // comes then, or null for timers and scheduled actions (which come first
  // at one time). at is kNever for nothing.
  struct NextEvent {
    int64_t at = kNever;
    const OpenBox* closing = nullptr;
  };
  NextEvent Next() const {
    const int64_t next = NextEventTime();
    const OpenBox* closing = NextScriptedClose();
    if (closing != nullptr && closing->close_at < next) return NextEvent{closing->close_at, closing};
    return NextEvent{next, nullptr};
  }
  void Happen(const NextEvent& next) {
    now_ = std::max(now_, next.at);
    if (next.closing != nullptr) {
      Core::Get()->EndModal(*next.closing->frame, next.closing->answer);  // hides it: closing goes
    } else {
      FireDue();
    }
  }

  void Forget(ModalFrame& frame) {
    std::erase_if(open_boxes_, [&frame](const OpenBox& b) { return b.frame == &frame; });
  }

  // The earliest scripted answer of the open boxes; of two at one time the
  // newer box's, as the innermost loop would take it.
  const OpenBox* NextScriptedClose() const {
    const OpenBox* next = nullptr;
    for (const OpenBox& b : open_boxes_)
      if (!b.held && (next == nullptr || b.close_at <= next->close_at)) next = &b;
    return next;
  }

  int64_t NextEventTime() const {
    int64_t next = kNever;
    for (const auto& [key, t] : timers_) next = std::min(next, t.deadline);
    if (!actions_.empty()) next = std::min(next, actions_.begin()->first.first);
    return next;
  }

  void ElapseTimers() {
    std::vector<TimerKey> due;
    for (auto& [key, t] : timers_) {
      if (t.deadline > now_) continue;
      due.push_back(key);
      // However many periods passed, one tick waits; the next comes a full
      // period after the last deadline that passed.
      int64_t behind = (now_ - t.deadline) / t.period + 1;
      t.deadline += behind * t.period;
    }
    for (const TimerKey& key : due) Core::Get()->TimerElapsed(key);
  }

  void FireDue() {
    ElapseTimers();
    while (!actions_.empty() && actions_.begin()->first.first <= now_) {
      auto action = std::move(actions_.begin()->second);
      actions_.erase(actions_.begin());
      action();
    }
  }

  void GiveUp(ModalFrame& frame) {
    ++timed_out_;
    Core::Get()->EndModal(frame, -1);
  }

  std::unordered_map<TimerKey, Timer, TimerKeyHash> timers_;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> actions_;
  uint64_t seq_ = 0;
  std::deque<headless::ScriptedAnswer> script_;
  std::vector<OpenBox> open_boxes_;  // oldest first
  std::vector<MessageBoxRecord> log_;
  std::unordered_map<WindowId, headless::WindowState> windows_;
  struct HeadlessControl {
    WindowId parent = 0;
    headless::ControlState state;
  };
  std::map<ControlHandle, HeadlessControl> controls_;
  int width_ = 1920;
  int height_ = 1080;
  std::chrono::milliseconds idle_limit_{5000};
  int64_t horizon_ms_ = 24LL * 3600 * 1000;
  int timed_out_ = 0;
};

HeadlessBackend* Headless() {
  Core* core = Core::Get();
  if (core == nullptr || core->Kind() != BackendKind::Headless) return nullptr;
  return static_cast<HeadlessBackend*>(&core->backend());
}

HeadlessBackend& Require() {
  HeadlessBackend* b = Headless();
  if (b == nullptr) std::abort();  // a test drove the headless loop without it
  return *b;
}

}  // namespace

std::unique_ptr<Backend> MakeHeadlessBackend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace ui::detail

namespace ui::headless {
using detail::Core;
using detail::Require;

bool Active() { return detail::Headless() != nullptr; }
int64_t Now() { return Require().now_; }
void AdvanceBy(int64_t ms) { Require().AdvanceBy(ms); }
void JumpBy(int64_t ms) { Require().JumpBy(ms); }

void RunUntilIdle() { Require().RunUntilIdle(); }

bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds real_timeout) {
  Require();
  Core& core = *Core::Get();
  const auto end = std::chrono::steady_clock::now() + real_timeout;
  for (;;) {
    Require().RunUntilIdle();
    if (done()) return true;
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    core.WaitForPosted(std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                       std::chrono::milliseconds(1));
  }
}

void At(int64_t when_ms, std::function<void()> action) { Require().Schedule(when_ms, std::move(action)); }
void After(int64_t delay_ms, std::function<void()> action) {
  Require().Schedule(Require().now_ + delay_ms, std::move(action));
}

void ScriptMessageBox(ScriptedAnswer answer) { Require().Script(std::move(answer)); }
std::vector<MessageBoxRecord> MessageBoxes() { return Require().Log(); }
std::vector<MessageBoxId> OpenMessageBoxes() { return Require().OpenBoxIds(); }
void ClearMessageBoxes() { Require().Log().clear(); }

namespace {
bool Key(WindowId window, int vk, bool down) {
  Require();
  Core& core = *Core::Get();
  core.SetKeyDown(vk, down);
  Message m{window, down ? WM_KEYDOWN : WM_KEYUP, vk, 0};
  if (core.PreTranslate(m)) return true;
  if (Window* w = core.Find(window)) w->WindowProc(m.msg, m.wparam, m.lparam);
  return false;
}
}  // namespace

bool KeyDown(WindowId window, int vk) { return Key(window, vk, true); }
bool KeyUp(WindowId window, int vk) { return Key(window, vk, false); }

void SetKeyState(int vk, bool down) {
  Require();
  Core::Get()->SetKeyDown(vk, down);
}
bool PreTranslate(const Message& message) {
  Require();
  return Core::Get()->PreTranslate(message);
}

std::vector<ControlState> ControlsOf(WindowId window) {
  std::vector<ControlState> out;
  for (auto& [handle, state] : Require().ControlsOf(window)) out.push_back(*state);
  return out;
}

bool SetControlText(WindowId window, int id, const std::wstring& text) {
  for (auto& [handle, state] : Require().ControlsOf(window)) {
    const ControlKind kind = state->spec.kind;
    if (state->spec.id != id || (kind != ControlKind::Edit && kind != ControlKind::IpAddress)) continue;
    std::wstring accepted;
    for (wchar_t c : text) {
      if (kind == ControlKind::IpAddress && (!IsIpv4FieldChar(c) || accepted.size() >= kIpv4TextMax)) continue;
      accepted.push_back(c);
    }
    state->spec.text = accepted;
    return true;
  }
  return false;
}

bool ClickButton(WindowId window, int id) {
  for (auto& [handle, state] : Require().ControlsOf(window)) {
    if (state->spec.kind != ControlKind::Button || state->spec.id != id) continue;
    ui::SendMessage(window, WM_COMMAND, id, 0);
    return true;
  }
  return false;
}

bool PressEnter(WindowId window) {
  for (auto& [handle, state] : Require().ControlsOf(window)) {
    if (state->spec.kind == ControlKind::Button && state->spec.default_button) return ClickButton(window, state->spec.id);
  }
  return false;
}

void SetScreenSize(int width, int height) { Require().SetScreen(width, height); }
bool SetInside(WindowId window, int width, int height) { return Require().SetInside(window, width, height); }
std::optional<WindowState> StateOf(WindowId window) { return Require().StateOf(window); }
void SetModalLimits(std::chrono::milliseconds idle_limit, int64_t virtual_horizon_ms) {
  Require().SetLimits(idle_limit, virtual_horizon_ms);
}
int TimedOutLoops() { return Require().TimedOut(); }
size_t WaitingTicks() { return Core::Get() ? Core::Get()->WaitingTicks() : 0; }

}  // namespace ui::headless
