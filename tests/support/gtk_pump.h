// Runs the GTK main loop until a condition holds or a deadline passes, for
// tests on the real ui backend (they link GTK through platform_ui).
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>

namespace testing_support {

inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // A short periodic wake-up, so the deadline is seen even when nothing happens.
  guint wake = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  return done();
}

}  // namespace testing_support
