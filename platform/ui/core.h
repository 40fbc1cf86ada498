// The ui layer's core, shared by both backends: window registry, the posted
// message queue, timer tick coalescing, delivery with PreTranslateMessage,
// the open message boxes and the key-state table. Internal to
// platform/ui.
//
// Thread: the queue and the registry's ids are guarded by one mutex (posts
// come from any thread); everything else is UI-thread state.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/post/poster.h"
#include "platform/ui/backend.h"
#include "platform/ui/ui.h"

namespace ui {
class Window;
}

namespace ui::detail {

class Core : public post::MessagePoster {
 public:
  Core(BackendKind kind, std::unique_ptr<Backend> backend);
  ~Core() override;

  static Core* Get();  // null while the layer is not running
  static void Set(Core* core);

  BackendKind Kind() const { return kind_; }
  Backend& backend() { return *backend_; }
  bool IsUiThread() const { return std::this_thread::get_id() == ui_thread_; }

  // post::MessagePoster
  bool Post(WindowId window, uint32_t msg, intptr_t wparam, intptr_t lparam) override;
  WindowId MainWindow() override;
  WindowId FirstChildOfMainWindow() override;

  void PostTask(std::function<void()> fn);

  // Registry.
  // A top-level window with a parent is owned by it (destroyed with it, but
  // not one of its child windows).
  WindowId Register(Window* window, WindowId parent, bool top_level);
  void Unregister(WindowId id);
  Window* Find(WindowId id);  // UI thread
  bool Exists(WindowId id);
  std::vector<WindowId> Children(WindowId id);  // enumeration order
  std::vector<WindowId> Owned(WindowId id);
  void SetMainWindow(WindowId id);

  // Loop work (UI thread).
  bool HasWork();
  // Delivers one posted message or task, or else one waiting timer tick.
  bool DispatchOne();
  // Waits (real time) until posted work arrives; false on time-out.
  bool WaitForPosted(std::chrono::milliseconds timeout);

  // Timers (UI thread).
  uint32_t SetTimer(WindowId window, uint32_t id, uint32_t period_ms);
  bool KillTimer(WindowId window, uint32_t id);
  void KillTimersOf(WindowId window);
  void TimerElapsed(TimerKey key);
  size_t WaitingTicks() const { return pending_ticks_.size(); }

  // Message boxes (UI thread). Each gives the box its id (told through
  // opened first, before the box is shown). RunMessageBox runs the box's
  // loop until it is answered; ShowMessageBox returns at once, and the
  // answer goes to on_answer from the loop, as a task of its own.
  int RunMessageBox(MessageBoxRecord record, MessageBoxId* opened);
  MessageBoxId ShowMessageBox(MessageBoxRecord record, std::function<void(int)> on_answer, MessageBoxId* opened);
  void OnBoxShown(const MessageBoxRecord& record);
  void SetBoxListener(std::function<void(const MessageBoxRecord&)> listener) { listener_ = std::move(listener); }
  bool EndTopBox(int result);
  bool EndBox(MessageBoxId id, int result);
  int OpenBoxes() const { return static_cast<int>(boxes_.size()); }
  // Ends a modal loop or answers a box; a message box leaves the screen at
  // once, even while the loops of newer boxes keep its own from returning.
  void EndModal(ModalFrame& frame, int result);

  // Keys (UI thread).
  void SetKeyDown(int vk, bool down);
  bool IsKeyDown(int vk) const;
  // Runs the PreTranslateMessage chain from message.window up to its top-level
  // ancestor; true when one of them swallowed it.
  bool PreTranslate(const Message& message);

 private:
  using Item = std::variant<Message, std::function<void()>>;
  struct Node {
    Window* window = nullptr;
    WindowId parent = 0;
    std::vector<WindowId> children;  // most recent first
    std::vector<WindowId> owned;     // top-level windows it owns
  };
  struct TimerState {
    uint32_t period = 0;
    bool pending = false;
  };

  void Deliver(const Message& message);
  MessageBoxId NextBoxId(MessageBoxRecord& record, MessageBoxId* opened);
  // The answered box of ShowMessageBox goes, then its answer is given.
  void GiveAnswer(MessageBoxId id);

  const BackendKind kind_;
  std::unique_ptr<Backend> backend_;
  const std::thread::id ui_thread_;

  std::mutex mu_;
  std::condition_variable posted_cv_;
  std::deque<Item> posted_;
  std::unordered_map<WindowId, Node> windows_;
  WindowId next_id_ = 0x10000;
  WindowId main_window_ = 0;

  std::unordered_map<TimerKey, TimerState, TimerKeyHash> timers_;
  std::deque<TimerKey> pending_ticks_;
  // The boxes open or whose loops run, oldest first: a box of ShowMessageBox
  // leaves when it is answered, one of RunMessageBox when its call returns.
  std::vector<ModalFrame*> boxes_;
  // The boxes of ShowMessageBox, from their opening until their answer is given.
  std::unordered_map<MessageBoxId, std::unique_ptr<ModalFrame>> answer_boxes_;
  std::function<void(const MessageBoxRecord&)> listener_;
  std::array<bool, 256> keys_{};
};

}  // namespace ui::detail
