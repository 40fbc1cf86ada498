#include "platform/ui/core.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "platform/ui/window.h"

namespace ui::detail {
namespace {
std::atomic<Core*> g_core{nullptr};
// Box ids stay unique across the layer's restarts (tests start it often).
std::atomic<MessageBoxId> g_last_box_id{0};
}  // namespace

Core::Core(BackendKind kind, std::unique_ptr<Backend> backend)
    : kind_(kind), backend_(std::move(backend)), ui_thread_(std::this_thread::get_id()) {}

Core::~Core() {
  // Boxes still open go unanswered, before the backend that shows them.
  for (auto& [id, frame] : answer_boxes_) backend_->CloseMessageBox(*frame);
  answer_boxes_.clear();
}

Core* Core::Get() { return g_core.load(std::memory_order_acquire); }
void Core::Set(Core* core) { g_core.store(core, std::memory_order_release); }

// A poster wakes the loop before it lets go of the lock: once the lock is
// free the UI thread may take the message, act on it and end the layer
// (Shutdown deletes the core), so the poster must be done with the core's
// members by then.
bool Core::Post(WindowId window, uint32_t msg, intptr_t wparam, intptr_t lparam) {
  std::lock_guard<std::mutex> lock(mu_);
  if (window == 0 || windows_.find(window) == windows_.end()) return false;
  posted_.emplace_back(Message{window, msg, wparam, lparam});
  posted_cv_.notify_all();
  backend_->Wake();
  return true;
}

void Core::PostTask(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  posted_.emplace_back(std::move(fn));
  posted_cv_.notify_all();
  backend_->Wake();
}

WindowId Core::MainWindow() {
  std::lock_guard<std::mutex> lock(mu_);
  return windows_.count(main_window_) ? main_window_ : 0;
}

WindowId Core::FirstChildOfMainWindow() {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(main_window_);
  if (it == windows_.end() || it->second.children.empty()) return 0;
  return it->second.children.front();
}

void Core::SetMainWindow(WindowId id) {
  std::lock_guard<std::mutex> lock(mu_);
  main_window_ = id;
}

WindowId Core::Register(Window* window, WindowId parent, bool top_level) {
  std::lock_guard<std::mutex> lock(mu_);
  if (parent != 0 && windows_.find(parent) == windows_.end()) return 0;
  WindowId id = next_id_++;
  windows_[id] = Node{window, parent, {}, {}};
  if (parent != 0) {
    auto& list = top_level ? windows_[parent].owned : windows_[parent].children;
    list.insert(list.begin(), id);
  }
  return id;
}

void Core::Unregister(WindowId id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  auto parent = windows_.find(it->second.parent);
  if (parent != windows_.end()) {
    std::erase(parent->second.children, id);
    std::erase(parent->second.owned, id);
  }
  windows_.erase(it);
  if (main_window_ == id) main_window_ = 0;
  // Messages already queued for it are dropped at delivery (Find fails).
}

Window* Core::Find(WindowId id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.window;
}

bool Core::Exists(WindowId id) {
  std::lock_guard<std::mutex> lock(mu_);
  return id != 0 && windows_.count(id) != 0;
}

std::vector<WindowId> Core::Children(WindowId id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(id);
  return it == windows_.end() ? std::vector<WindowId>{} : it->second.children;
}

std::vector<WindowId> Core::Owned(WindowId id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(id);
  return it == windows_.end() ? std::vector<WindowId>{} : it->second.owned;
}

bool Core::HasWork() {
  if (!pending_ticks_.empty()) return true;
  std::lock_guard<std::mutex> lock(mu_);
  return !posted_.empty();
}

bool Core::DispatchOne() {
  std::optional<Item> item;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!posted_.empty()) {
      item = std::move(posted_.front());
      posted_.pop_front();
    }
  }
  if (item) {
    if (auto* m = std::get_if<Message>(&*item)) {
      Deliver(*m);
    } else {
      std::get<std::function<void()>>(*item)();
    }
    return true;
  }
  // Ticks only when nothing is posted, as timer messages always were.
  while (!pending_ticks_.empty()) {
    TimerKey key = pending_ticks_.front();
    pending_ticks_.pop_front();
    auto it = timers_.find(key);
    if (it == timers_.end() || !it->second.pending) continue;
    it->second.pending = false;
    Deliver(Message{key.window, WM_TIMER, static_cast<intptr_t>(key.id), 0});
    return true;
  }
  return false;
}

bool Core::WaitForPosted(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return posted_cv_.wait_for(lock, timeout, [&] { return !posted_.empty(); });
}

void Core::Deliver(const Message& message) {
  Window* w = Find(message.window);
  if (w == nullptr) return;  // the window is gone: dropped
  if (PreTranslate(message)) return;
  // PreTranslateMessage may have destroyed it.
  if (Find(message.window) != w) return;
  w->WindowProc(message.msg, message.wparam, message.lparam);
}

bool Core::PreTranslate(const Message& message) {
  WindowId id = message.window;
  while (id != 0) {
    Window* w = Find(id);
    if (w == nullptr) return false;
    if (w->PreTranslateMessage(message)) return true;
    if (w->IsTopLevel()) break;  // not on to the owner
    id = w->Parent();
  }
  return false;
}

uint32_t Core::SetTimer(WindowId window, uint32_t id, uint32_t period_ms) {
  if (!Exists(window)) return 0;
  TimerKey key{window, id};
  auto it = timers_.find(key);
  if (it != timers_.end()) {
    backend_->StopTimer(key);
    timers_.erase(it);  // a waiting tick of the old timer goes with it
    std::erase(pending_ticks_, key);
  }
  timers_[key] = TimerState{period_ms, false};
  backend_->StartTimer(key, period_ms);
  return id;
}

bool Core::KillTimer(WindowId window, uint32_t id) {
  TimerKey key{window, id};
  auto it = timers_.find(key);
  if (it == timers_.end()) return false;
  backend_->StopTimer(key);
  timers_.erase(it);
  std::erase(pending_ticks_, key);
  return true;
}

void Core::KillTimersOf(WindowId window) {
  std::vector<TimerKey> keys;
  for (const auto& [key, state] : timers_)
    if (key.window == window) keys.push_back(key);
  for (const TimerKey& key : keys) KillTimer(key.window, key.id);
}

void Core::TimerElapsed(TimerKey key) {
  auto it = timers_.find(key);
  if (it == timers_.end() || it->second.pending) return;  // coalesce
  it->second.pending = true;
  pending_ticks_.push_back(key);
  backend_->Wake();
}

MessageBoxId Core::NextBoxId(MessageBoxRecord& record, MessageBoxId* opened) {
  record.id = g_last_box_id.fetch_add(1, std::memory_order_relaxed) + 1;
  if (opened != nullptr) *opened = record.id;
  return record.id;
}

int Core::RunMessageBox(MessageBoxRecord record, MessageBoxId* opened) {
  ModalFrame frame;
  frame.box = NextBoxId(record, opened);
  boxes_.push_back(&frame);
  backend_->OpenMessageBox(record, frame);
  backend_->RunModal(frame);
  backend_->CloseMessageBox(frame);
  std::erase(boxes_, &frame);
  return frame.result;
}

MessageBoxId Core::ShowMessageBox(MessageBoxRecord record, std::function<void(int)> on_answer,
                                  MessageBoxId* opened) {
  const MessageBoxId id = NextBoxId(record, opened);
  auto owned = std::make_unique<ModalFrame>();
  ModalFrame& frame = *owned;
  frame.box = id;
  frame.on_answer = std::move(on_answer);
  answer_boxes_.emplace(id, std::move(owned));
  boxes_.push_back(&frame);
  // The listener or the box itself may answer it, and the loops they run
  // give the answer: the frame may be gone once this returns.
  backend_->OpenMessageBox(record, frame);
  return id;
}

void Core::GiveAnswer(MessageBoxId id) {
  auto it = answer_boxes_.find(id);
  if (it == answer_boxes_.end()) return;
  std::unique_ptr<ModalFrame> frame = std::move(it->second);
  answer_boxes_.erase(it);
  backend_->CloseMessageBox(*frame);
  // The answer may open boxes and run loops: nothing of the box is used after it.
  std::function<void(int)> on_answer = std::move(frame->on_answer);
  const int result = frame->result;
  frame.reset();
  if (on_answer) on_answer(result);
}

void Core::OnBoxShown(const MessageBoxRecord& record) {
  if (listener_) {
    auto listener = listener_;  // the listener may replace itself
    listener(record);
  }
}

bool Core::EndTopBox(int result) {
  for (auto it = boxes_.rbegin(); it != boxes_.rend(); ++it) {
    if (!(*it)->ended) {
      EndModal(**it, result);
      return true;
    }
  }
  return false;
}

bool Core::EndBox(MessageBoxId id, int result) {
  auto it = std::find_if(boxes_.begin(), boxes_.end(), [id](const ModalFrame* f) { return f->box == id; });
  if (it == boxes_.end() || (*it)->ended) return false;  // no box has id 0
  EndModal(**it, result);
  return true;
}

void Core::EndModal(ModalFrame& frame, int result) {
  if (frame.ended) return;
  frame.ended = true;
  frame.result = result;
  if (frame.box != 0) backend_->HideMessageBox(frame);
  if (answer_boxes_.count(frame.box) != 0) {
    // Given from the loop, next after what is already posted, never inside
    // the toolkit's handler of the button or the caller that ends the box:
    // neither expects the answer's work to run under it.
    std::erase(boxes_, &frame);
    PostTask([this, id = frame.box] { GiveAnswer(id); });
    return;
  }
  backend_->Wake();
}

void Core::SetKeyDown(int vk, bool down) {
  if (vk >= 0 && vk < static_cast<int>(keys_.size())) keys_[vk] = down;
}

bool Core::IsKeyDown(int vk) const {
  return vk >= 0 && vk < static_cast<int>(keys_.size()) && keys_[vk];
}

}  // namespace ui::detail
