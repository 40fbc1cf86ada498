// The media engine's plain interface to the console shell: start and release
// the engine, open and close one media session per media server, start the
// session's heartbeat, reset the heartbeats, listen to a talker.
// (Talk functions: media/engine_talk.h; voice files: media/engine_playback.h.)
//
// Sessions live in SessionRegistry under a key the shell chooses; the
// registry owns them. A session handle is opaque to the shell and must not
// be used once CloseSession or EngineCleanup has run. A null handle answers
// -1 (0 where an SSRC is answered).
//
// Results: 0 success; -1 no session or bad argument; -2 the session did not
// answer done; SSRC results are 0 on failure; StopListen passes the
// session's code (19 done, 25 not found, 26 stop failed); EngineInit 1.
//
// Threads: the shell's UI thread (open, close, talk, cleanup), its connect
// step (EngineInit), status thread (StartListen), receive thread (open) and
// keep-alive thread (ResetHeartbeats). MediaRegistryLock, made once for the
// process, guards each registry operation and is taken once per operation.
// Lock order: it is the first taken. Sessions and video streams are built
// and destroyed under it, so a session's locks, the stream scheduler's state
// lock and a video stream's locks come after it; nothing done under it
// reaches back into the registry.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace media {

class Session;
class VideoStreamHelper;

// The registries (made on first use, never destroyed) and their one lock.
std::map<int, Session*>& SessionRegistry();
std::map<int, VideoStreamHelper*>& VideoStreamRegistry();
std::mutex& MediaRegistryLock();

// How DestroyAllSessions destroys a video stream; installed by the video
// stream functions when they register streams.
using VideoStreamDeleter = void (*)(VideoStreamHelper*);
void SetVideoStreamDeleter(VideoStreamDeleter deleter);

// Installs the scheduler's observer and starts its worker (once); 1.
int EngineInit();
// Stops the scheduler's worker and waits for it, then destroys every
// session and video stream, and writes the recordings index entries still
// queued (the record writer's thread is joined).
void EngineCleanup();

Session* FindSession(int key);
// The session of key; a new one (address: the network-order value the
// signalling message carried) when the key has none. Found or created under
// one taking of the registry lock.
Session* OpenSession(int key, uint32_t address, uint16_t port, const std::wstring& recording_dir, bool filter);
Session* OpenSessionByHost(int key, const char* dotted_address, uint16_t port, const std::wstring& recording_dir,
                           bool filter);
// Destroys and unregisters the key's session; 0 also for an unknown key.
int CloseSession(int key);
// Destroys every video stream and every session; both registries empty.
void DestroyAllSessions();

// Sends the session heartbeat (user id, value, two more words) to the
// server: 0; -1 without a session or when it has no endpoint.
int StartSessionHeartbeat(Session* session, uint32_t address, uint16_t port, uint32_t user_id, int32_t value,
                          int32_t value_a, int32_t value_b);
// Re-sends every heartbeat (signals a lost link when due); 0.
int ResetHeartbeats();

// Listens to the talker of ssrc (CurrentTalkerId as the talker id): the
// SSRC, or 0 (no session, or the scheduler refused).
uint32_t StartListen(Session* session, uint32_t ssrc, const std::string& called);
uint32_t CreateListen(Session* session, uint32_t ssrc, uint32_t talker_id, const std::string& called);
int ConfirmListen(Session* session, uint32_t ssrc);
int StopListen(Session* session, uint32_t ssrc);
int WaitListen(Session* session, uint32_t ssrc, uint32_t ms);
int StopListenAndWait(Session* session, uint32_t ssrc);

int GetSessionFlag(Session* session);
int SetSessionFlag(Session* session, uint8_t value);
int32_t GetCodecSetting();
void SetCodecSetting(int32_t packed);

}  // namespace media
