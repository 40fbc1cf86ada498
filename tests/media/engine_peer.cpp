// engine_peer: one media engine in a process of its own (the engine is
// process-wide), driven the way the console shell drives it, for the
// two-engine tests. Sound goes through the audio layer's file device
// (PELMORA_AUDIO=file:CAPTURE,PLAYBACK).
//
//   engine_peer talk   PORT USER PEER SSRC TALK_MS [RECORD_DIR]
//     opens a session with the media server on 127.0.0.1:PORT and its
//     heartbeat, prints "ready", waits for "talk" on stdin, talks for TALK_MS
//     (capture: the file device's WAV), releases, waits until the talk has
//     been sent, prints "talk-done SSRC".
//   engine_peer listen PORT USER
//     the same session; when the engine reports a talker (as the shell's
//     status thread does) it listens to it, prints "talker ID SSRC", and
//     once the talk has been played and reaped prints "finished ..." with the
//     talk's figures and one "post WPARAM LPARAM" per WM_TALK_STATUS posted.
//     Its file device plays on a clock of its own that moves only once the
//     talk's end has come in: what it plays is then the talk, however late
//     a loaded machine let the packets in, never a gap of silence.
//   engine_peer play   FILE
//     plays a voice file through the file player until it has been played.
// Every wait has a time-out; the process exits 0 only when all went as said.
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/engine_playback.h"
#include "media/voice/audio_device_manager.h"
#include "media/session.h"
#include "media/voice/incoming_transaction.h"
#include "media/engine_talk.h"
#include "media/record/file_player.h"
#include "media/media_engine.h"
#include "media/voice/rtp_recv_ioqueue.h"
#include "media/shell_hooks.h"
#include "media/voice/stream_scheduler.h"
#include "platform/audio/backend.h"
#include "platform/audio/pace_clock.h"
#include "platform/post/window_messages.h"
#include "platform/sys/text_convert.h"
#include "tests/support/recording_poster.h"

namespace {

using namespace std::chrono_literals;

uint32_t Loopback() {
  in_addr a{};
  inet_pton(AF_INET, "127.0.0.1", &a);
  return a.s_addr;
}

template <typename Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void Finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

// The shell's side of a talker report: keep the SSRC, wake the status thread.
class StatusHooks : public media::ShellHooks {
 public:
  void NotifyTalkerFromMedia(uint8_t, uint32_t talker_id, uint32_t, uint32_t ssrc) override {
    std::lock_guard<std::mutex> hold(mu_);
    if (ssrc_ != 0) return;
    media::TalkerSsrc.store(ssrc);
    talker_ = talker_id;
    ssrc_ = ssrc;
    cv_.notify_all();
  }
  void SignalLinkLost(const media::MediaLink&) override {}
  bool Wait(std::chrono::milliseconds timeout, uint32_t* talker, uint32_t* ssrc) {
    std::unique_lock<std::mutex> hold(mu_);
    if (!cv_.wait_for(hold, timeout, [&] { return ssrc_ != 0; })) return false;
    *talker = talker_;
    *ssrc = ssrc_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t talker_ = 0;
  uint32_t ssrc_ = 0;
};

// Keeps the figures of the finished talk.
class FinishObserver : public media::StreamPlayObserver {
 public:
  void OnPlayFinished(int key, const media::StreamPlayStats* stats) override {
    std::lock_guard<std::mutex> hold(mu_);
    std::memcpy(&figures_, stats->bytes + 1, sizeof(figures_));
    key_ = key;
  }
  void OnPlayStarted(int) override {}
  void OnPlayClosed(int) override {}
  bool Finished(int key, media::StreamStats* figures) {
    std::lock_guard<std::mutex> hold(mu_);
    if (key_ != key) return false;
    *figures = figures_;
    return true;
  }

 private:
  std::mutex mu_;
  int key_ = 0;
  media::StreamStats figures_;
};

media::Session* OpenWithHeartbeat(uint16_t port, uint32_t user) {
  media::EngineInit();
  media::Session* session = media::OpenSession(1, Loopback(), port, L"", false);
  media::StartSessionHeartbeat(session, Loopback(), port, user, 20, 10, 0);
  return session;
}

int Talk(int argc, char** argv) {
  if (argc < 7) return 2;
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[2]));
  const uint32_t user = static_cast<uint32_t>(std::atol(argv[3]));
  const uint32_t peer = static_cast<uint32_t>(std::atol(argv[4]));
  const uint32_t ssrc = static_cast<uint32_t>(std::atol(argv[5]));
  const int talk_ms = std::atoi(argv[6]);
  const std::wstring record_dir = argc > 7 ? sys::Utf8ToWide(argv[7]) : L"";

  media::EngineInit();
  media::Session* session = media::OpenSession(1, Loopback(), port, record_dir, false);
  media::StartSessionHeartbeat(session, Loopback(), port, user, 20, 10, 0);
  Say("ready");
  std::string line;
  if (!std::getline(std::cin, line) || line != "talk") return 3;
  if (media::StartTalk(session, ssrc, user, peer, 1, 3, 10, "900") != ssrc) return 4;
  // The dispatcher holds the talk button for TALK_MS of capture (the talk
  // starts recording at the scheduler's next pass).
  if (!WaitFor([] { return media::AudioDeviceManager::Instance().IsRecording() == 1; }, 30s)) return 7;
  std::this_thread::sleep_for(std::chrono::milliseconds(talk_ms));
  if (media::StopTalk(session, ssrc) != 0) return 5;
  if (!WaitFor([] { return media::StreamScheduler::Instance().IsRecordSourceDone(); }, 30s)) return 6;
  Say("talk-done " + std::to_string(ssrc));
  media::EngineCleanup();
  return 0;
}

int Listen(int argc, char** argv) {
  if (argc < 4) return 2;
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[2]));
  const uint32_t user = static_cast<uint32_t>(std::atol(argv[3]));
  static testing_support::RecordingPoster poster;
  static StatusHooks hooks;
  static FinishObserver observer;
  static audio::VirtualPaceClock sound_clock;
  const char* choice = std::getenv("PELMORA_AUDIO");
  static std::unique_ptr<audio::AudioBackend> sound = audio::CreateBackend(choice != nullptr ? choice : "", &sound_clock);
  if (!sound) return 2;
  audio::InstallBackend(sound.get());
  media::InstallShellHooks(&hooks);
  media::Session* session = OpenWithHeartbeat(port, user);
  media::StreamScheduler::Instance().SetObserver(&observer);
  Say("ready");

  uint32_t talker = 0;
  uint32_t ssrc = 0;
  if (!hooks.Wait(30s, &talker, &ssrc)) return 3;
  // The status thread: a talker is talking, listen to it.
  if (media::StartListen(session, ssrc, "900") != ssrc) return 4;
  Say("talker " + std::to_string(talker) + " " + std::to_string(ssrc));
  // The talk is in once its end has closed its queue (the transaction stays
  // until it has played, which needs the sound clock).
  if (!WaitFor(
          [&] {
            media::IncomingTransaction* t = session->FindIncoming(ssrc);
            return t == nullptr || t->Queue()->IsOpen() == 0;
          },
          60s)) {
    return 6;
  }
  media::StreamStats figures;
  if (!WaitFor(
          [&] {
            sound_clock.Advance(200ms);
            return observer.Finished(static_cast<int>(ssrc), &figures);
          },
          60s)) {
    return 5;
  }
  Say("finished loss=" + std::to_string(figures.loss_percent) + " highest=" + std::to_string(figures.highest_sequence) +
      " ended=" + std::to_string(figures.ended) + " talker=" + std::to_string(figures.talker_id));
  for (const auto& m : poster.Messages()) {
    if (m.msg == post::WM_TALK_STATUS && m.window == testing_support::RecordingPoster::kMainWindow) {
      Say("post " + std::to_string(m.wparam) + " " + std::to_string(m.lparam));
    }
  }
  media::EngineCleanup();
  return 0;
}

int Play(int argc, char** argv) {
  if (argc < 3) return 2;
  if (media::PlayVoiceFile(sys::Utf8ToWide(argv[2]), 1) != 0) return 3;
  media::FilePlayer& player = media::FilePlayer::Instance();
  if (!WaitFor([&] { return !player.ThreadRunning() && player.QueuedBlocks() == 0; }, 60s)) return 4;
  Say("played " + std::to_string(player.BytesWritten()));
  media::StopVoiceFile();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  int code = 2;
  if (role == "talk") code = Talk(argc, argv);
  if (role == "listen") code = Listen(argc, argv);
  if (role == "play") code = Play(argc, argv);
  // Engine threads may still run: end without static destructors.
  Finish(code);
}
