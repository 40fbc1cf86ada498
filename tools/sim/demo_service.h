// The demo dispatch service: everything the console talks to, in one object.
//
// - The web server: the login (LoginService), the start page (demo_page.h),
//   the server lookup (on the same server or one of its own), downloadable
//   recordings ("/recordings/<name>.sil", each name with the service's start
//   in it, so that no name comes back in a later run) and the control
//   endpoints under "/sim/" (see DemoService::Start).
// - The PTT server, answering the console, with simulated members that answer
//   single calls, join temporary group calls and report their states.
// - Two media servers (groups; single and temporary group calls) through which
//   members talk a spoken sentence as the console's voice packets.
// - A video media server (video calls): each answering member's clip, made
//   at start by ffmpeg from a test pattern with the member's name, goes to
//   the console's video stream, looped in real time.
// - The video wall's pages ("/home/screen", "/Home/Screen/header.html",
//   "/Home/SosVideo/index.html").
// - Optionally a schedule on which members talk, change state, call the
//   dispatcher and send an SOS by themselves; it may be paused.
// - A loss (datagram_loss.h) that its PTT and media ports obey both ways,
//   changeable while the service runs; each media port draws for each way
//   from a stream of its own, the PTT port from one for both ways (its
//   server asks one loss for both).
//
// Threads: the servers' own threads, one TimedTasks thread and, from Start
// until the clips are made, one that makes them. The public methods may be
// called from any thread; Start and Stop from one owner thread. The service
// owns its servers, the loss they borrow, its scratch folder (removed by Stop
// when it made it), its recordings and its clips.
#pragma once

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/datagram_loss.h"
#include "tools/sim/demo_page.h"
#include "tools/sim/event_log.h"
#include "tools/sim/http_server.h"
#include "tools/sim/login_service.h"
#include "tools/sim/media_server.h"
#include "tools/sim/ptt_server.h"
#include "tools/sim/server_lookup.h"
#include "tools/sim/timed_tasks.h"
#include "tools/sim/video_media_server.h"

namespace sim {

// Member states as the console shows them: 2 online (answered), 1 idle or
// hung up, 3 busy, 4 no answer, 9 offline.
inline constexpr uint32_t kStateOnline = 2;
inline constexpr uint32_t kStateHungUp = 1;
inline constexpr uint32_t kStateNoAnswer = 4;
inline constexpr uint32_t kStateOffline = 9;

struct DemoGroup {
  uint32_t id = 0;
  std::string name;
};

struct DemoMember {
  uint32_t id = 0;
  std::string name;
  uint32_t group = 0;
  uint32_t state = kStateOnline;
  std::string sentence;  // what the member says when talking
};

// The service's streams of datagrams, each drawing its losses from a
// generator of its own (datagram_loss.h), so that a seed repeats each
// stream's losses whatever the others carry.
enum class DemoLossStream : uint32_t {
  kPttReceived = 1,
  kGroupMediaReceived,
  kGroupMediaSent,
  kCallMediaReceived,
  kCallMediaSent,
  kVideoMediaReceived,
  kVideoMediaSent,
  kPttSent,
};
inline constexpr uint32_t LossStreamNumber(DemoLossStream stream) { return static_cast<uint32_t>(stream); }

struct DemoUser {
  std::string number;
  std::string password;
  bool expired = false;
};

struct DemoOptions {
  std::string ip = "127.0.0.1";
  // 0 picks a free port. The lookup shares the web server when both ports
  // are equal and not 0.
  uint16_t web_port = 9995;
  uint16_t lookup_port = 80;
  uint16_t ptt_port = 22346;
  uint16_t media_port = 0;
  uint16_t call_media_port = 0;
  uint16_t video_media_port = 0;
  uint32_t password_shift = 7;
  std::vector<DemoUser> users;
  std::vector<DemoGroup> groups;
  std::vector<DemoMember> members;
  std::string language = "en";
  // One sentence for every member's talks ("" keeps each member's own).
  std::string sentence;
  bool schedule = false;
  std::chrono::milliseconds schedule_period{15000};
  // How long a called member takes to answer, and members of a group call.
  std::chrono::milliseconds answer_delay{1500};
  // Time between two voice packets of a talk (0 sends them at once).
  std::chrono::milliseconds packet_interval{200};
  // Whether the members' video clips are made at start (needs ffmpeg).
  bool video_clips = true;
  // Scratch folder for speech ("" makes one under the temporary folder).
  std::filesystem::path work_dir;
  // The clock by which the media servers forget members gone quiet (empty:
  // their own); tests move it on instead of waiting.
  std::function<MediaServer::Clock::time_point()> media_clock;
  // The share of datagrams lost each way on the PTT and media ports
  // (0 <= loss < 1), and the seed of the losses (see datagram_loss.h).
  double loss = 0;
  uint32_t loss_seed = 1;
  // Diagnostics, one line each (may be empty).
  std::function<void(const std::string&)> log;
};

// The demo's roster: user 1001 (password "demo"), an expired user 1009
// ("expired"), two groups and four members.
DemoOptions DefaultDemoOptions();

class DemoService {
 public:
  explicit DemoService(DemoOptions options);
  ~DemoService();
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  // Starts every server and the schedule; false (with *error) when a port
  // cannot be had or the loss is not a share. Web endpoints:
  //   GET  /home/login/pclogin, /home/index/index[?user=N], /phpapi/cGetserverIp.php
  //   GET  /recordings/<name>.sil, /sim/recordings, /sim/received, /sim/events, /sim/ports,
  //        /sim/media (how many endpoints each media server has heard from
  //        lately, and where the video goes)
  //   GET  /home/screen?idforadmin=N&clientid=ID;ID, /Home/Screen/header.html,
  //        /Home/SosVideo/index.html?idforadmin=N&clientid=ID (the video wall's pages)
  //   POST /sim/events (the page's log)
  //   POST /sim/talk?member=ID[&text=...], /sim/call?member=ID, /sim/hangup?member=ID,
  //        /sim/sos?member=ID[&lat=N&lon=N], /sim/status?member=ID&status=N
  //   POST /sim/page?action=... (the page's remote control, see demo_page.h),
  //   GET  /sim/page-commands (the page takes the waiting commands)
  //   GET  /sim/loss ({"p", "seed", "lost", "passed"}); POST /sim/loss?p=P (the
  //        share lost from now on, 0 <= P < 1)
  //   POST /sim/schedule?on=0|1 (pauses or resumes the members' own schedule,
  //        when the service runs one: a paused one starts no act)
  bool Start(std::string* error);
  void Stop();

  uint16_t WebPort() const { return web_.port(); }
  uint16_t LookupPort() const { return lookup_ ? lookup_->port() : web_.port(); }
  uint16_t PttPort() const { return ptt_.port(); }
  uint16_t MediaPort() const { return group_media_.Port(); }
  uint16_t CallMediaPort() const { return call_media_.Port(); }
  uint16_t VideoMediaPort() const { return video_media_.Port(); }
  // "PELMORA_SIM_PORTS ip=... web=... lookup=... ptt=... media=... call_media=... video_media=..."
  std::string PortLine() const;

  // What members do; false when the member is unknown (or nothing can be
  // sent). Talk speaks text ("" the member's sentence) to the console: in
  // the call the member is in, else to the joined group (the member's own
  // group when none is joined).
  bool Talk(uint32_t member, const std::string& text);
  bool CallDispatcher(uint32_t member);
  bool HangUp(uint32_t member);
  bool SendSos(uint32_t member, uint32_t lat, uint32_t lon);
  bool SetStatus(uint32_t member, uint32_t status);
  // While paused the members' schedule starts no act; what an act started
  // (a talk, a caller's hang-up) goes on. Returns once no act is under way.
  void PauseSchedule(bool paused);

  EventLog& Events() { return events_; }
  VideoMediaServer& VideoMedia() { return video_media_; }
  // The signalling commands received, with the fields of the known ones.
  Json::Value ReceivedCommands() const;
  // {"name", "title", "url"} of every recording.
  Json::Value Recordings() const;
  // The bytes of a recording ("" when there is none of that name).
  std::string RecordingBytes(const std::string& name) const;
  std::string StartPage(const std::string& target) const;
  // The video wall's pages for a request target.
  std::string WallScreenPage(const std::string& target) const;
  std::string SosVideoPage(const std::string& target) const;

 private:
  struct Recording {
    std::string name, title, bytes;
  };

  void InstallHandlers();
  void OnPttPacket(const ReceivedPacket& packet);
  // The schedule's tick: the act of `step` unless paused, then the next tick.
  void ScheduleStep(size_t step);
  void ScheduleAct(size_t step);
  void AddRecording(const std::string& name, const std::string& title, std::string bytes);
  void MakeVideoClips(std::vector<DemoMember> members);
  const std::vector<int16_t>& Speech(const std::string& text);
  std::optional<DemoMember> FindMember(uint32_t id) const;
  bool KnownGroup(uint32_t id) const;
  MediaAddress Address(uint16_t port) const;
  void Log(const std::string& line) const;

  DemoOptions options_;
  bool own_work_dir_ = false;
  // Before the servers, which borrow them: they outlive them.
  LossyNetwork loss_;
  DatagramLoss ptt_received_loss_, ptt_sent_loss_;
  DatagramLoss group_received_loss_, group_sent_loss_;
  DatagramLoss call_received_loss_, call_sent_loss_;
  DatagramLoss video_received_loss_, video_sent_loss_;
  HttpServer web_;
  std::unique_ptr<HttpServer> lookup_;
  std::unique_ptr<ServerLookup> lookup_service_;
  LoginService login_;
  PttServer ptt_;
  MediaServer group_media_;
  MediaServer call_media_;
  VideoMediaServer video_media_;
  EventLog events_;
  PageCommandQueue page_commands_;
  TimedTasks tasks_;

  // The console as the signalling shows it, and the members' states.
  mutable std::mutex mu_;
  std::vector<DemoMember> members_;
  uint32_t dispatcher_ = 0;     // the console's user id
  uint32_t joined_group_ = 0;   // 0: none
  uint32_t call_peer_ = 0;      // member in a single call with the console
  uint32_t temp_group_ = 0;     // current temporary group call
  std::vector<uint32_t> temp_members_;
  uint32_t next_temp_group_ = 910001;
  uint32_t seq_ = 1;
  uint32_t scripted_caller_ = 0;  // the schedule's caller: talks and hangs up once taken
  size_t talks_ = 0;
  std::mt19937 rng_{std::random_device{}()};
  // The start of this run in the recordings' names; set by Start before any
  // server runs.
  std::string run_stamp_;

  // Held through each act of the schedule, so that a pause waits for the act under way.
  std::mutex schedule_mu_;
  bool schedule_paused_ = false;

  mutable std::mutex recordings_mu_;
  std::vector<Recording> recordings_;

  std::mutex speech_mu_;
  std::map<std::string, std::vector<int16_t>> speech_;

  std::thread clips_thread_;
  std::atomic<bool> clips_stop_{false};
};

}  // namespace sim
