/*
 * Keeps the installed poster in one atomic pointer and routes each convenience post through it,
 * dropping the post when no poster is installed or the target window id is 0.
 */
#include "platform/post/poster.h"

#include <atomic>

namespace post {
namespace {
std::atomic<MessagePoster*> g_poster{nullptr};
}

// The release store pairs with the acquire load in InstalledPoster, so a thread that reads the
// pointer also sees the poster fully constructed.
void InstallPoster(MessagePoster* poster) { g_poster.store(poster, std::memory_order_release); }

MessagePoster* InstalledPoster() { return g_poster.load(std::memory_order_acquire); }

bool PostTo(WindowId window, uint32_t msg, intptr_t wparam, intptr_t lparam) {
  MessagePoster* p = InstalledPoster();
  if (p == nullptr || window == 0) return false;
  return p->Post(window, msg, wparam, lparam);
}

bool PostToMainWindow(uint32_t msg, intptr_t wparam, intptr_t lparam) {
  MessagePoster* p = InstalledPoster();
  if (p == nullptr) return false;
  WindowId w = p->MainWindow();
  return w != 0 && p->Post(w, msg, wparam, lparam);
}

bool PostToFirstChildOfMainWindow(uint32_t msg, intptr_t wparam, intptr_t lparam) {
  MessagePoster* p = InstalledPoster();
  if (p == nullptr) return false;
  WindowId w = p->FirstChildOfMainWindow();
  return w != 0 && p->Post(w, msg, wparam, lparam);
}

}  // namespace post
