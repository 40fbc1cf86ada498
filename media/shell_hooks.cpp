/*
 * Defines the shared talker words and a process-wide hook pointer; each forwarding call below
 * loads the installed hooks and calls through them, or does nothing when none are installed.
 */
#include "media/shell_hooks.h"

#include "media/talk_reports.h"

namespace media {

std::atomic<uint32_t> CurrentTalkerId{0};
std::atomic<uint32_t> TalkerSsrc{0};
std::atomic<bool> SuppressTalkerReports{false};
std::atomic<bool> VideoCallFlag{false};
std::atomic<int32_t> VoiceFileKind{-1};

namespace {
// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// hooks' writes made before installing them.
std::atomic<ShellHooks*> g_hooks{nullptr};
}

void InstallShellHooks(ShellHooks* hooks) { g_hooks.store(hooks, std::memory_order_release); }

ShellHooks* InstalledShellHooks() { return g_hooks.load(std::memory_order_acquire); }

void NotifyTalkerFromMedia(uint8_t flag, uint32_t talker_id, uint32_t second_word, uint32_t ssrc) {
  // Marked as named to the shell before the hook is tried, whether or not hooks are installed.
  TalkerNamedToShell(talker_id);
  if (ShellHooks* h = InstalledShellHooks()) h->NotifyTalkerFromMedia(flag, talker_id, second_word, ssrc);
}

void SignalLinkLost(const MediaLink& link) {
  if (ShellHooks* h = InstalledShellHooks()) h->SignalLinkLost(link);
}

void SoundDeviceFailed(int code) {
  if (ShellHooks* h = InstalledShellHooks()) h->SoundDeviceFailed(code);
}

}  // namespace media
