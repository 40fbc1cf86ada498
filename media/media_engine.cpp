#include "media/media_engine.h"

#include <arpa/inet.h>

#include <atomic>
#include <vector>

#include "media/voice/codec_choice.h"
#include "media/transport/endpointpool.h"
#include "media/transport/heartbeat.h"
#include "media/record/record_writer.h"
#include "media/session.h"
#include "media/shell_hooks.h"
#include "media/voice/stream_scheduler.h"

namespace media {
namespace {

std::atomic<VideoStreamDeleter> g_video_deleter{nullptr};

}  // namespace

std::map<int, Session*>& SessionRegistry() {
  static auto* registry = new std::map<int, Session*>();
  return *registry;
}

std::map<int, VideoStreamHelper*>& VideoStreamRegistry() {
  static auto* registry = new std::map<int, VideoStreamHelper*>();
  return *registry;
}

std::mutex& MediaRegistryLock() {
  // Made once for the process and never destroyed: a second connect (a
  // second EngineInit) uses the same lock, and threads still finishing at
  // exit find it alive.
  static auto* lock = new std::mutex();
  return *lock;
}

void SetVideoStreamDeleter(VideoStreamDeleter deleter) { g_video_deleter.store(deleter); }

int EngineInit() {
  MediaRegistryLock();
  StreamScheduler& scheduler = StreamScheduler::Instance();
  scheduler.SetObserver(&StreamPlayCallback::Instance());
  scheduler.Start();
  return 1;
}

void EngineCleanup() {
  // The worker is joined first, so that no pass runs while the sessions and
  // their endpoints go.
  StreamScheduler::Instance().Stop();
  DestroyAllSessions();
  // The talks' recordings are closed; their index entries still queued are
  // written before the engine is gone.
  RecordWriter::Instance().Stop();
}

Session* FindSession(int key) {
  std::lock_guard<std::mutex> hold(MediaRegistryLock());
  auto& registry = SessionRegistry();
  auto it = registry.find(key);
  return it != registry.end() ? it->second : nullptr;
}

Session* OpenSession(int key, uint32_t address, uint16_t port, const std::wstring& recording_dir, bool filter) {
  // The value's first octet is its least significant byte: network order.
  const uint32_t host_address = ntohl(address);
  std::lock_guard<std::mutex> hold(MediaRegistryLock());
  auto& registry = SessionRegistry();
  auto it = registry.find(key);
  if (it != registry.end()) return it->second;
  auto* session = new Session(host_address, port, recording_dir, filter ? key : 0, 0);
  registry.emplace(key, session);
  return session;
}

Session* OpenSessionByHost(int key, const char* dotted_address, uint16_t port, const std::wstring& recording_dir,
                           bool filter) {
  std::lock_guard<std::mutex> hold(MediaRegistryLock());
  auto& registry = SessionRegistry();
  auto it = registry.find(key);
  if (it != registry.end()) return it->second;
  auto* session = new Session(dotted_address, port, recording_dir, filter ? key : 0, 0);
  registry.emplace(key, session);
  return session;
}

int CloseSession(int key) {
  std::lock_guard<std::mutex> hold(MediaRegistryLock());
  auto& registry = SessionRegistry();
  auto it = registry.find(key);
  if (it == registry.end()) return 0;
  Session* session = it->second;
  registry.erase(it);
  delete session;
  return 0;
}

void DestroyAllSessions() {
  std::lock_guard<std::mutex> hold(MediaRegistryLock());
  auto& videos = VideoStreamRegistry();
  const VideoStreamDeleter deleter = g_video_deleter.load();
  for (auto& entry : videos) {
    if (entry.second != nullptr && deleter != nullptr) deleter(entry.second);
    entry.second = nullptr;
  }
  videos.clear();
  auto& sessions = SessionRegistry();
  for (auto& entry : sessions) {
    delete entry.second;
    entry.second = nullptr;
  }
  sessions.clear();
}

int StartSessionHeartbeat(Session* session, uint32_t address, uint16_t port, uint32_t user_id, int32_t value,
                          int32_t value_a, int32_t value_b) {
  const uint32_t host_address = ntohl(address);
  if (session == nullptr) return -1;
  SessionHeartbeat heartbeat(host_address, port, user_id, static_cast<uint32_t>(value), value_a, value_b);
  // A lost link names the session by its key, so the shell can tell it from
  // a session that is gone.
  {
    std::lock_guard<std::mutex> hold(MediaRegistryLock());
    for (const auto& [key, open] : SessionRegistry()) {
      if (open == session) heartbeat.SetOwner(LinkKind::Session, key);
    }
  }
  return session->SendHeartbeat(heartbeat) < 0 ? -1 : 0;
}

int ResetHeartbeats() {
  EndPointPool::Instance().ResetHeartbeats();
  return 0;
}

uint32_t CreateListen(Session* session, uint32_t ssrc, uint32_t talker_id, const std::string& called) {
  if (session == nullptr) return 0;
  // Already listening to this talk (a repeated report of it): the playing
  // talk, maybe this very one, is not stopped for it.
  if (session->FindIncoming(ssrc) != nullptr) return ssrc;
  StreamScheduler::Instance().StopCurrentPlay();
  return session->CreateIncoming(ssrc, 0, talker_id, called);
}

int ConfirmListen(Session* session, uint32_t ssrc) {
  if (session == nullptr) return -1;
  return session->CheckIncoming(ssrc);
}

uint32_t StartListen(Session* session, uint32_t ssrc, const std::string& called) {
  const uint32_t result = CreateListen(session, ssrc, CurrentTalkerId.load(), called);
  if (result != 0) ConfirmListen(session, ssrc);
  return result;
}

int StopListen(Session* session, uint32_t ssrc) {
  if (session == nullptr) return -1;
  StreamScheduler::Instance().StopCurrentPlay();
  return session->RemoveIncoming(ssrc);
}

int WaitListen(Session* session, uint32_t ssrc, uint32_t ms) {
  if (session == nullptr) return -1;
  return session->WaitIncoming(ssrc, ms);
}

int StopListenAndWait(Session* session, uint32_t ssrc) {
  StopListen(session, ssrc);
  return WaitListen(session, ssrc, 500);
}

int GetSessionFlag(Session* session) { return session != nullptr ? session->OptionByte() : 0; }

int SetSessionFlag(Session* session, uint8_t value) {
  if (session == nullptr) return -1;
  session->SetOptionByte(value);
  return 0;
}

int32_t GetCodecSetting() { return ReadCodecSetting(); }

void SetCodecSetting(int32_t packed) { WriteCodecSetting(packed); }

}  // namespace media
