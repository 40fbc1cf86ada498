// Ports and waits of the signalling client, as one settings table.
//
// The defaults are the system's: the server lookup on the web server's port
// 80, the PTT server on UDP 22346, one-second probe waits and 100-ms pauses
// around each member status. Tests and the local demo move the ports to free
// ones and shorten the waits; the behaviour stays the same.
//
// Set the table before the signalling threads start; any thread may read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace proto {

struct SignallingSettings {
  // Web server port of the server lookup ("/phpapi/cGetserverIp.php").
  uint16_t lookup_port = 80;
  // The PTT server's UDP port; every sender and the probe use it.
  uint16_t server_port = 22346;
  // Longest wait for the ping reply in each of the probe's attempts.
  std::chrono::milliseconds probe_wait{1000};
  // Pause before and after each member status posted for a group-status push.
  std::chrono::milliseconds member_status_pause{100};
  // How pauses are taken; empty means sleeping the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
};

void SetSignallingSettings(const SignallingSettings& settings);
SignallingSettings CurrentSignallingSettings();
// Back to the system's defaults.
void ResetSignallingSettings();

// Takes a pause through the settings' sleep (or sleeps the thread).
void SignallingPause(std::chrono::milliseconds how_long);

}  // namespace proto
