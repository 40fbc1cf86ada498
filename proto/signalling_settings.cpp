/*
 * Keeps one process-wide settings table behind a mutex: setting replaces it whole, reading returns
 * a copy, and SignallingPause uses the table's sleep or else sleeps the calling thread.
 */
#include "proto/signalling_settings.h"

#include <mutex>
#include <thread>

namespace proto {
namespace {
std::mutex g_mu;
SignallingSettings& Table() {
  static SignallingSettings settings;
  return settings;
}
}  // namespace

void SetSignallingSettings(const SignallingSettings& settings) {
  std::lock_guard<std::mutex> lock(g_mu);
  Table() = settings;
}

SignallingSettings CurrentSignallingSettings() {
  std::lock_guard<std::mutex> lock(g_mu);
  return Table();
}

void ResetSignallingSettings() { SetSignallingSettings(SignallingSettings{}); }

void SignallingPause(std::chrono::milliseconds how_long) {
  std::function<void(std::chrono::milliseconds)> sleep;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Copied out under the lock and called after it is released, so a sleep function that reads or
    // sets the settings does not deadlock on the non-recursive mutex.
    sleep = Table().sleep;
  }
  if (sleep) {
    sleep(how_long);
  } else {
    std::this_thread::sleep_for(how_long);
  }
}

}  // namespace proto
