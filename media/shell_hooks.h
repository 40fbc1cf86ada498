// The media engine's only ways into the console shell.
//
// The shell owns the words below and reads them from its own threads; the
// engine writes and reads them from its endpoint, device and scheduler threads.
// They are single atomic words: each reader only ever needs the latest value.
//
// Window messages go through platform/post (PostToMainWindow and friends).
// The two calls go through ShellHooks, which the shell installs at start-up and
// tests install as a fake; with none installed they do nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace media {

// Talker id of the last voice packet's talk header extension.
extern std::atomic<uint32_t> CurrentTalkerId;
// SSRC of the last talker the engine reported; 0 = none.
extern std::atomic<uint32_t> TalkerSsrc;
// While set, the endpoint does not post talker changes of accepted voice packets.
extern std::atomic<bool> SuppressTalkerReports;
// While set, a closing incoming voice reports to the first child of the main
// window (the video wall) instead of the main window.
extern std::atomic<bool> VideoCallFlag;
// Kind of the last recording played by the page (-1 until one is played).
extern std::atomic<int32_t> VoiceFileKind;

// Whose keep-alive a lost media link was: a voice session's (the call's
// media) or a video stream's (the wall's pictures, which may outlive the
// call). The shell acts only on the link of its current session.
enum class LinkKind { Session, VideoStream };
struct MediaLink {
  LinkKind kind = LinkKind::Session;
  int32_t key = 0;       // the session's or the video stream's key
  uint32_t address = 0;  // the media server the heartbeat goes to, host byte order
  uint16_t port = 0;
  bool operator==(const MediaLink&) const = default;
};

class ShellHooks {
 public:
  virtual ~ShellHooks() = default;
  // A voice packet with a talk header extension that no receive queue took.
  // Called on an endpoint's receive thread.
  virtual void NotifyTalkerFromMedia(uint8_t flag, uint32_t talker_id, uint32_t second_word,
                                     uint32_t ssrc) = 0;
  // More than the link-loss interval passed without a reply to link's
  // heartbeat. Called on the thread that resets the heartbeats.
  virtual void SignalLinkLost(const MediaLink& link) = 0;
  // The sound card could not be opened (code: the device's error). Called
  // once per failure, on the thread that tried; the engine does not try the
  // device again at every pass after it.
  virtual void SoundDeviceFailed(int code) {}
};

// Installs the process-wide hooks (nullptr uninstalls); must outlive the engine.
void InstallShellHooks(ShellHooks* hooks);
ShellHooks* InstalledShellHooks();

// Forward to the installed hooks, or do nothing.
void NotifyTalkerFromMedia(uint8_t flag, uint32_t talker_id, uint32_t second_word, uint32_t ssrc);
void SignalLinkLost(const MediaLink& link);
void SoundDeviceFailed(int code);

}  // namespace media
