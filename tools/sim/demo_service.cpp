/*
 * Runs the demo dispatch service: one web server, a lookup server that may share the web port, a
 * PTT signalling server and three UDP media servers (group voice, call voice, video), all losing
 * datagrams from one shared loss source split into a stream per direction. Start must run before
 * anything else; it opens every port, and Stop closes them all again, whether or not Start
 * finished. PTT requests from the console pass through OnPttPacket, which keeps the joined group,
 * the call partner and the temporary group under mu_ and schedules the answers on tasks_ rather
 * than sending them at once. HTTP actions and the optional schedule make members talk, call, hang
 * up, send SOS or change state, and each talk leaves a recording served under "/recordings/". The
 * recordings, the speech cache and the schedule each have their own mutex, apart from mu_.
 */
#include "tools/sim/demo_service.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "proto/call_signalling.h"
#include "proto/protocal_msg.pb.h"
#include "proto/ptt_command.h"
#include "tools/sim/demo_page.h"
#include "tools/sim/speech_clip.h"
#include "tools/sim/video_clip.h"

namespace sim {
namespace {

using proto::PttCommand;
using proto::ToCode;
using Ms = std::chrono::milliseconds;

// The wait after a join before the members' states are pushed to the console.
constexpr Ms kJoinStatusDelay{300};
// The wait between a scripted caller's call being taken and that member starting to talk; it is
// also part of the wait before the scripted hang-up.
constexpr Ms kScriptedTalkDelay{1000};
constexpr Ms kScriptedHangUpDelay{1500};
// The position sent with an SOS when the request gives no lat or lon.
constexpr uint32_t kDefaultLat = 31230416;  // micro-degrees
constexpr uint32_t kDefaultLon = 121473701;

// A body that parses but lacks required fields counts as a failure too, so callers treat it like
// garbage and ignore the packet.
template <typename Message>
bool ParseBody(const std::string& body, Message& message) {
  return message.ParsePartialFromString(body) && message.IsInitialized();
}

// The value becomes the body as JSON text; the status defaults to 200.
HttpResponse JsonResponse(const Json::Value& value, int status = 200) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = JsonText(value);
  return r;
}

// Every error answer has the same shape: {"ok": false, "error": message}.
HttpResponse Failure(int status, const std::string& message) {
  Json::Value v(Json::objectValue);
  v["ok"] = false;
  v["error"] = message;
  return JsonResponse(v, status);
}

// Turns an action's result into a reply, so every action returning false reads as a 404 with the
// given text; what is unused on success.
HttpResponse Done(bool ok, const std::string& what) {
  if (!ok) return Failure(404, what);
  Json::Value v(Json::objectValue);
  v["ok"] = true;
  return JsonResponse(v);
}

// Splits on ';' only and reads each piece as a decimal number; pieces that do not start with
// digits, that are 0 or that do not fit in 32 bits are dropped, and text after the digits is
// ignored. Example: "2001;x;0;2002abc" gives [2001, 2002].
std::vector<uint32_t> SplitIds(const std::string& text) {
  std::vector<uint32_t> ids;
  std::stringstream in(text);
  std::string piece;
  while (std::getline(in, piece, ';')) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(piece.c_str(), &end, 10);
    if (end != piece.c_str() && v != 0 && v <= 0xFFFFFFFFul) ids.push_back(static_cast<uint32_t>(v));
  }
  return ids;
}

// Names the command codes this file decodes or pushes; any other code gets an empty name.
const char* CommandName(uint32_t code) {
  switch (static_cast<PttCommand>(code)) {
    case PttCommand::PingRequest: return "PingRequest";
    case PttCommand::GroupUserActionReq: return "GroupUserActionReq";
    case PttCommand::CallUserReq: return "CallUserReq";
    case PttCommand::CalledUserActionReq: return "CalledUserActionReq";
    case PttCommand::NotifyUserStatusRep: return "NotifyUserStatusRep";
    case PttCommand::UserCloseCallReq: return "UserCloseCallReq";
    case PttCommand::CallGroupUserReq: return "CallGroupUserReq";
    case PttCommand::PushGroupUserStatusRep: return "PushGroupUserStatusRep";
    case PttCommand::UserCloseGroupCallReq: return "UserCloseGroupCallReq";
    case PttCommand::SosRecvResponse: return "SosRecvResponse";
    case PttCommand::UserVedioReq: return "UserVedioReq";
    case PttCommand::UserVedioRep: return "UserVedioRep";
    case PttCommand::PushVedioStatuReq: return "PushVedioStatuReq";
    case PttCommand::UserVedioActionReq: return "UserVedioActionReq";
    default: return "";
  }
}

// The fields a test looks at, for the commands the console sends most.
void DescribeBody(uint32_t code, const std::string& body, Json::Value* out) {
  // Only these six commands add fields; a body that fails to parse adds none, leaving the entry
  // with its code, name, sequence and size only.
  switch (static_cast<PttCommand>(code)) {
    case PttCommand::GroupUserActionReq: {
      ptt::GroupUserActionReq m;
      if (!ParseBody(body, m)) return;
      (*out)["user"] = m.baserequest().uin();
      (*out)["action"] = m.cmd();
      (*out)["group"] = m.groupid();
      return;
    }
    case PttCommand::CallUserReq: {
      ptt::CallUserReq m;
      if (!ParseBody(body, m)) return;
      (*out)["user"] = m.baserequest().uin();
      (*out)["callee"] = m.uin();
      return;
    }
    case PttCommand::CalledUserActionReq: {
      ptt::CalledUserActionReq m;
      if (!ParseBody(body, m)) return;
      (*out)["user"] = m.baserequest().uin();
      (*out)["caller"] = m.uin();
      (*out)["action"] = m.action();
      return;
    }
    case PttCommand::UserCloseCallReq: {
      ptt::UserCloseCallReq m;
      if (!ParseBody(body, m)) return;
      (*out)["user"] = m.baserequest().uin();
      (*out)["peer"] = m.uin();
      return;
    }
    case PttCommand::CallGroupUserReq: {
      ptt::CallGroupUserReq m;
      if (!ParseBody(body, m)) return;
      (*out)["user"] = m.baserequest().uin();
      (*out)["callees"] = m.calleds().string();
      return;
    }
    case PttCommand::UserCloseGroupCallReq: {
      ptt::UserCloseGroupCallReq m;
      if (!ParseBody(body, m)) return;
      (*out)["user"] = m.baserequest().uin();
      (*out)["group"] = m.gid();
      return;
    }
    default:
      return;
  }
}

// The start of a run, to the millisecond (UTC, "20261215T120359123Z"), as
// its recordings' names carry it: a console keeps a downloaded recording by
// its name, so no name may come back in a later run. A service started in
// the same millisecond as one before it in this process takes the next one.
std::string RunStamp() {
  // Shared by every service in the process, so two services started in the same millisecond still
  // get different stamps.
  static std::atomic<int64_t> last_ms{0};
  // Milliseconds since the epoch.
  const int64_t now = std::chrono::duration_cast<Ms>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t before = last_ms.load();
  int64_t ms = 0;
  // Takes the clock, or one past the last stamp if the clock has not moved on; on a failed
  // exchange before holds the newer value and the loop tries again. Example: last 1000 and now
  // 1000 give 1001.
  do {
    ms = std::max(now, before + 1);
  } while (!last_ms.compare_exchange_weak(before, ms));
  // The seconds part becomes the date and time; the remainder is the three millisecond digits.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d%03dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

}  // namespace

// Two login users (the second marked expired), two groups and four members, one of them offline,
// each member in one of the two groups.
DemoOptions DefaultDemoOptions() {
  DemoOptions o;
  o.users = {{"1001", "demo", false}, {"1009", "expired", true}};
  o.groups = {{3001, "North gate"}, {3002, "Depot"}};
  o.members = {
      {2001, "Anna Berg", 3001, kStateOnline, "This is Anna at the north gate. All clear, over."},
      {2002, "Bruno Keller", 3001, kStateOnline, "Bruno here. The truck has left the yard, over."},
      {2003, "Chen Lu", 3002, kStateOnline, "Chen at the depot. Loading bay two is free, over."},
      {2004, "Dario Russo", 3002, kStateOffline, "Dario speaking. I am back on duty now, over."},
  };
  return o;
}

DemoService::DemoService(DemoOptions options)
    : options_(std::move(options)),
      loss_(options_.loss_seed),
      ptt_received_loss_(loss_, LossStreamNumber(DemoLossStream::kPttReceived)),
      ptt_sent_loss_(loss_, LossStreamNumber(DemoLossStream::kPttSent)),
      group_received_loss_(loss_, LossStreamNumber(DemoLossStream::kGroupMediaReceived)),
      group_sent_loss_(loss_, LossStreamNumber(DemoLossStream::kGroupMediaSent)),
      call_received_loss_(loss_, LossStreamNumber(DemoLossStream::kCallMediaReceived)),
      call_sent_loss_(loss_, LossStreamNumber(DemoLossStream::kCallMediaSent)),
      video_received_loss_(loss_, LossStreamNumber(DemoLossStream::kVideoMediaReceived)),
      video_sent_loss_(loss_, LossStreamNumber(DemoLossStream::kVideoMediaSent)),
      web_(HttpServer::Options{options_.ip, options_.web_port}),
      login_(web_, options_.password_shift),
      ptt_(PttServer::Options{options_.ip, options_.ptt_port}),
      group_media_(options_.ip, options_.media_port),
      call_media_(options_.ip, options_.call_media_port),
      video_media_(options_.ip, options_.video_media_port) {
  // The working copy whose states change during a run; options_.members keeps the start states.
  members_ = options_.members;
  // A non-empty sentence in the options replaces every member's own line.
  if (!options_.sentence.empty()) {
    for (DemoMember& m : members_) m.sentence = options_.sentence;
  }
  // Registers every configured user with the login, expired ones included.
  for (const DemoUser& u : options_.users) login_.AddUser(u.number, u.password, u.expired);
}

// Stop runs here too, so a service dropped without Stop still closes its ports and removes a
// scratch folder it made.
DemoService::~DemoService() { Stop(); }

void DemoService::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

MediaAddress DemoService::Address(uint16_t port) const { return MediaAddress{MediaIpValue(options_.ip), port}; }

bool DemoService::Start(std::string* error) {
  // Checked first, so a bad rate fails before any folder or port exists.
  if (!loss_.SetRate(options_.loss)) {
    *error = "the loss is no share from 0 up to 1";
    return false;
  }
  Log("loss: " + LossRateText(options_.loss) + " of the datagrams each way on the UDP ports (seed " +
      std::to_string(loss_.Seed()) + ")");
  // Without a work folder a fresh one is made under the system temp folder; own_work_dir_ marks it
  // for removal by Stop, which never removes a folder the options named.
  if (options_.work_dir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelmora-sim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      *error = "cannot make a scratch folder";
      return false;
    }
    options_.work_dir = pattern;
    own_work_dir_ = true;
  }
  // When the lookup port is set and equals the web port, the lookup answers on the web server and
  // lookup_ stays null.
  const bool shared_lookup = options_.lookup_port != 0 && options_.lookup_port == options_.web_port;
  if (!shared_lookup) lookup_ = std::make_unique<HttpServer>(HttpServer::Options{options_.ip, options_.lookup_port});
  lookup_service_ = std::make_unique<ServerLookup>(lookup_ ? *lookup_ : web_, options_.ip);
  // Taken before any handler or recording exists, since recording names carry it.
  run_stamp_ = RunStamp();
  InstallHandlers();
  // Each server gets its own received and sent streams, all drawn from loss_.
  ptt_.SetLoss(&ptt_received_loss_, &ptt_sent_loss_);
  group_media_.SetLoss(&group_received_loss_, &group_sent_loss_);
  call_media_.SetLoss(&call_received_loss_, &call_sent_loss_);
  video_media_.SetLoss(&video_received_loss_, &video_sent_loss_);
  // Hooked before the PTT server starts so no console request goes by unseen.
  ptt_.SetOnReceive([this](const ReceivedPacket& p) { OnPttPacket(p); });
  if (options_.media_clock) {
    group_media_.SetClock(options_.media_clock);
    call_media_.SetClock(options_.media_clock);
  }
  group_media_.SetKeepReceived(false);
  call_media_.SetKeepReceived(false);
  group_media_.SetRelay(true);
  call_media_.SetRelay(true);
  struct Part {
    const char* name;
    bool started;
  };
  // Every part is started, even after an earlier one failed, because the whole array is built
  // first; the loop then names the first failure and Stop closes what did open.
  const Part parts[] = {
      {"web", web_.Start()},
      {"lookup", !lookup_ || lookup_->Start()},
      {"ptt", ptt_.Start()},
      {"media", group_media_.Start()},
      {"call media", call_media_.Start()},
      {"video media", video_media_.Start()},
  };
  for (const Part& p : parts) {
    if (!p.started) {
      *error = std::string("cannot open the ") + p.name + " port";
      Stop();
      return false;
    }
  }
  // Set only now, once the media ports are open and their numbers known.
  ptt_.SetGroupMedia(Address(group_media_.Port()));
  ptt_.SetCallMedia(Address(call_media_.Port()));
  ptt_.SetVideoMedia(Address(video_media_.Port()));
  {
    // next_temp_group_ is also moved by OnPttPacket, which runs under mu_.
    std::lock_guard<std::mutex> lock(mu_);
    ptt_.SetNextTemporaryGroupId(next_temp_group_);
  }
  tasks_.Start();
  if (options_.video_clips) {
    clips_stop_ = false;
    // The thread takes its own copy of the members, so it never reads members_ without the lock.
    clips_thread_ = std::thread([this, members = members_] { MakeVideoClips(members); });
  }
  // One recording exists from the start: the first member saying its sentence, stamped with the
  // start time in milliseconds, kept to 32 bits.
  if (!members_.empty()) {
    const DemoMember& first = members_.front();
    // The speech is made here, so Start waits for it.
    const std::vector<std::vector<uint8_t>> payloads = EncodeVoicePayloads(Speech(first.sentence));
    AddRecording("demo-" + std::to_string(first.id) + "-" + run_stamp_ + ".sil", first.name + ": " + first.sentence,
                 BuildSilFile(payloads, static_cast<uint32_t>(std::time(nullptr)) * 1000u));
  }
  // The first schedule step comes one period after the start.
  if (options_.schedule) tasks_.After(options_.schedule_period, [this] { ScheduleStep(0); });
  return true;
}

void DemoService::Stop() {
  // The clip thread checks this flag between members, so it ends after the clip it is making.
  clips_stop_ = true;
  if (clips_thread_.joinable()) clips_thread_.join();
  // The task runner stops before the servers, so no queued push or voice packet runs against a
  // closed port.
  tasks_.Stop();
  web_.Stop();
  if (lookup_) lookup_->Stop();
  ptt_.Stop();
  group_media_.Stop();
  call_media_.Stop();
  video_media_.Stop();
  if (own_work_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(options_.work_dir, ec);
    own_work_dir_ = false;
  }
}

std::string DemoService::PortLine() const {
  // One line with every address, for a process that started the service to read its ports from.
  return "PELMORA_SIM_PORTS ip=" + options_.ip + " web=" + std::to_string(WebPort()) +
         " lookup=" + std::to_string(LookupPort()) + " ptt=" + std::to_string(PttPort()) +
         " media=" + std::to_string(MediaPort()) + " call_media=" + std::to_string(CallMediaPort()) +
         " video_media=" + std::to_string(VideoMediaPort());
}

void DemoService::InstallHandlers() {
  // Each start page reflects the members' states at the time it is asked for.
  web_.Handle("/home/index/index", [this](const HttpRequest& r) {
    HttpResponse rep;
    rep.body = StartPage(r.target);
    return rep;
  });
  // The video wall's pages, where the console asks for them.
  web_.Handle("/home/screen", [this](const HttpRequest& r) {
    HttpResponse rep;
    rep.body = WallScreenPage(r.target);
    return rep;
  });
  web_.Handle("/Home/Screen/header.html", [](const HttpRequest&) {
    HttpResponse rep;
    rep.body = WallHeaderHtml();
    return rep;
  });
  web_.Handle("/Home/SosVideo/index.html", [this](const HttpRequest& r) {
    HttpResponse rep;
    rep.body = SosVideoPage(r.target);
    return rep;
  });
  web_.Handle("/sim/events", [this](const HttpRequest& r) {
    // POST adds one event, answered with 400 when the log rejects it; any other method lists all
    // events.
    if (r.method == "POST") return events_.Add(r.body) ? Done(true, "") : Failure(400, "not an event");
    return JsonResponse(events_.Entries());
  });
  web_.Handle("/sim/received", [this](const HttpRequest&) { return JsonResponse(ReceivedCommands()); });
  web_.Handle("/sim/recordings", [this](const HttpRequest&) { return JsonResponse(Recordings()); });
  // The same ports as PortLine, as JSON.
  web_.Handle("/sim/ports", [this](const HttpRequest&) {
    Json::Value v(Json::objectValue);
    v["ip"] = options_.ip;
    v["web"] = WebPort();
    v["lookup"] = LookupPort();
    v["ptt"] = PttPort();
    v["media"] = MediaPort();
    v["call_media"] = CallMediaPort();
    v["video_media"] = VideoMediaPort();
    return JsonResponse(v);
  });
  // How many endpoints each media server has heard from lately: a talk reaches only those.
  web_.Handle("/sim/media", [this](const HttpRequest&) {
    Json::Value v(Json::objectValue);
    v["group_members"] = static_cast<Json::UInt64>(group_media_.Members().size());
    v["call_members"] = static_cast<Json::UInt64>(call_media_.Members().size());
    const VideoCounts video = video_media_.Counts();
    v["video_heartbeats"] = static_cast<Json::UInt64>(video.heartbeats);
    v["video_frames"] = static_cast<Json::UInt64>(video.frames_sent);
    v["video_datagrams"] = static_cast<Json::UInt64>(video.datagrams_sent);
    const std::optional<sockaddr_in> stream = video_media_.StreamAddress();
    // 0 until the video server knows where to stream.
    v["video_stream_port"] = stream ? ntohs(stream->sin_port) : 0;
    // What arrived at the voice media servers: heartbeats, and voice (RTP) to relay.
    v["group_heartbeats"] = static_cast<Json::UInt64>(group_media_.HeartbeatsReceived());
    v["call_heartbeats"] = static_cast<Json::UInt64>(call_media_.HeartbeatsReceived());
    v["group_rtp"] = static_cast<Json::UInt64>(group_media_.Counts().relayed);
    v["call_rtp"] = static_cast<Json::UInt64>(call_media_.Counts().relayed);
    return JsonResponse(v);
  });
  web_.Handle("/sim/schedule", [this](const HttpRequest& r) {
    if (r.method != "POST") return Failure(405, "use POST");
    const std::optional<uint32_t> on = QueryNumber(r.target, "on");
    // on=0 pauses the schedule and on=1 resumes it; a missing value or any other number is a 400.
    if (!on || *on > 1) return Failure(400, "on=0 or on=1 is missing");
    PauseSchedule(*on == 0);
    return Done(true, "");
  });
  web_.Handle("/sim/loss", [this](const HttpRequest& r) {
    if (r.method == "POST") {
      // POST sets a new rate; other methods report the rate, the seed and the lost and passed
      // counts.
      const std::optional<double> rate = ParseLossRate(QueryValue(r.target, "p").value_or(""));
      if (!rate) return Failure(400, "p=P (0 <= P < 1) is missing or bad");
      loss_.SetRate(*rate);
      Log("loss: " + LossRateText(*rate) + " of the datagrams from now on");
      return Done(true, "");
    }
    const LossCounts counts = loss_.Counts();
    Json::Value v(Json::objectValue);
    v["p"] = loss_.Rate();
    v["seed"] = loss_.Seed();
    v["lost"] = static_cast<Json::UInt64>(counts.lost);
    v["passed"] = static_cast<Json::UInt64>(counts.passed);
    return JsonResponse(v);
  });
  // The page's remote control: commands wait here until the page fetches them.
  web_.Handle("/sim/page", [this](const HttpRequest& r) {
    if (r.method != "POST") return Failure(405, "use POST");
    std::string error;
    std::optional<Json::Value> command = ParsePageCommand(r.target, &error);
    if (!command) return Failure(400, error);
    const Json::Value& c = *command;
    if (c.isMember("group") && !KnownGroup(c["group"].asUInt())) return Failure(404, "unknown group");
    if (c.isMember("member") && !FindMember(c["member"].asUInt())) return Failure(404, "unknown member");
    // A command without "members" reads a null value here, and the loop runs zero times.
    for (const Json::Value& m : c["members"]) {
      if (!FindMember(m.asUInt())) return Failure(404, "unknown member");
    }
    // The queue refuses once full, which shows as a 503.
    if (!page_commands_.Push(std::move(*command))) return Failure(503, "the page is not taking its commands");
    return Done(true, "");
  });
  // Each fetch empties the queue, so a command reaches only one fetch.
  web_.Handle("/sim/page-commands", [this](const HttpRequest&) { return JsonResponse(page_commands_.TakeAll()); });
  // Member actions change state: POST only, with the member's id.
  using Action = std::function<HttpResponse(const HttpRequest&, uint32_t member)>;
  // Registers a member action behind a POST check and a member=ID check; act itself decides
  // whether the member exists.
  auto action = [this](const char* path, Action act) {
    web_.Handle(path, [act](const HttpRequest& r) {
      if (r.method != "POST") return Failure(405, "use POST");
      const std::optional<uint32_t> member = QueryNumber(r.target, "member");
      if (!member) return Failure(400, "member=ID is missing");
      return act(r, *member);
    });
  };
  action("/sim/talk", [this](const HttpRequest& r, uint32_t m) {
    // text= present but empty makes the member say its own sentence.
    const std::optional<std::string> text = QueryValue(r.target, "text");
    if (!text) return Failure(400, "bad text");
    return Done(Talk(m, *text), "unknown member");
  });
  action("/sim/call", [this](const HttpRequest&, uint32_t m) { return Done(CallDispatcher(m), "unknown member"); });
  action("/sim/hangup", [this](const HttpRequest&, uint32_t m) { return Done(HangUp(m), "unknown member"); });
  // lat and lon are optional; either one missing takes its default.
  action("/sim/sos", [this](const HttpRequest& r, uint32_t m) {
    return Done(SendSos(m, QueryNumber(r.target, "lat").value_or(kDefaultLat),
                        QueryNumber(r.target, "lon").value_or(kDefaultLon)),
                "unknown member");
  });
  action("/sim/status", [this](const HttpRequest& r, uint32_t m) {
    const std::optional<uint32_t> status = QueryNumber(r.target, "status");
    if (!status) return Failure(400, "status=N is missing");
    return Done(SetStatus(m, *status), "unknown member");
  });
}

// The user is the one in the query, else the last login the service accepted, else the first
// configured user; a number that does not parse becomes 0.
std::string DemoService::StartPage(const std::string& target) const {
  Json::Value config(Json::objectValue);
  std::optional<uint32_t> user = QueryNumber(target, "user");
  if (!user) {
    std::string number = login_.LastAcceptedUser();
    if (number.empty() && !options_.users.empty()) number = options_.users.front().number;
    user = static_cast<uint32_t>(std::strtoul(number.c_str(), nullptr, 10));
  }
  config["user"] = *user;
  config["language"] = options_.language;
  config["groups"] = Json::Value(Json::arrayValue);
  // Groups come from the options and never change, so they are read without the lock.
  for (const DemoGroup& g : options_.groups) {
    Json::Value v(Json::objectValue);
    v["id"] = g.id;
    v["name"] = g.name;
    config["groups"].append(v);
  }
  config["members"] = Json::Value(Json::arrayValue);
  // Held while the members are read, since SetStatus changes their states from other threads.
  std::lock_guard<std::mutex> lock(mu_);
  for (const DemoMember& m : members_) {
    Json::Value v(Json::objectValue);
    v["id"] = m.id;
    v["name"] = m.name;
    v["group"] = m.group;
    v["state"] = m.state;
    config["members"].append(v);
  }
  return StartPageHtml(config);
}

// Only configured groups count; temporary groups made by group calls do not.
bool DemoService::KnownGroup(uint32_t id) const {
  return std::any_of(options_.groups.begin(), options_.groups.end(), [id](const DemoGroup& g) { return g.id == id; });
}

// Returns a copy, so a caller may use the member after the lock is released.
std::optional<DemoMember> DemoService::FindMember(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const DemoMember& m : members_) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

void DemoService::OnPttPacket(const ReceivedPacket& packet) {
  // Held for the whole request; every push is deferred through tasks_, so none is sent while the
  // lock is held.
  std::lock_guard<std::mutex> lock(mu_);
  switch (static_cast<PttCommand>(packet.command)) {
    case PttCommand::GroupUserActionReq: {
      ptt::GroupUserActionReq m;
      if (!ParseBody(packet.body, m)) return;
      // Each parsed request names the dispatcher, which later talks use as the partner.
      dispatcher_ = m.baserequest().uin();
      // A leave ends the group it names only: one sent again late must not
      // take the console out of the group it joined since.
      if (m.cmd() == 4) {
        if (m.groupid() == joined_group_) joined_group_ = 0;
        return;
      }
      // Only cmd 3 sets the joined group; other commands change nothing.
      if (m.cmd() != 3) return;
      joined_group_ = m.groupid();
      std::vector<MemberStatus> states;
      for (const DemoMember& member : members_) {
        // The states carry seq_ before it is raised, the same number the push uses. Example: seq_
        // 5 gives states and push 5, and seq_ becomes 6.
        if (member.group == joined_group_) states.push_back({member.id, member.state, joined_group_, seq_});
      }
      const uint32_t seq = seq_++;
      // A group with no members gets no push.
      if (!states.empty()) tasks_.After(kJoinStatusDelay, [this, seq, states] { ptt_.PushGroupStatus(seq, states); });
      return;
    }
    case PttCommand::CallUserReq: {
      ptt::CallUserReq m;
      if (!ParseBody(packet.body, m)) return;
      dispatcher_ = m.baserequest().uin();
      call_peer_ = m.uin();
      // An unknown or offline callee leaves the answer as no answer.
      uint32_t answer = kStateNoAnswer;
      for (const DemoMember& member : members_) {
        if (member.id == m.uin() && member.state != kStateOffline) answer = kStateOnline;
      }
      const uint32_t callee = m.uin();
      const uint32_t seq = seq_++;
      // Answers after answer_delay; by then a hang-up may have ended the call, hence the check
      // again under the lock.
      tasks_.After(options_.answer_delay, [this, callee, answer, seq] {
        {
          std::lock_guard<std::mutex> again(mu_);
          if (call_peer_ != callee) return;  // hung up meanwhile
          // A call nobody answered clears the partner, so that member's later talks go to its
          // group.
          if (answer != kStateOnline) call_peer_ = 0;
        }
        ptt_.PushPartnerStatus(callee, answer, seq);
      });
      return;
    }
    case PttCommand::CalledUserActionReq: {
      ptt::CalledUserActionReq m;
      if (!ParseBody(packet.body, m)) return;
      dispatcher_ = m.baserequest().uin();
      // Any action other than 1 drops the scripted caller, so a refused scripted call never starts
      // a talk.
      if (m.action() != 1) {
        if (scripted_caller_ == m.uin()) scripted_caller_ = 0;
        return;
      }
      // Taking a call makes the caller the partner; only the schedule's own caller then talks by
      // itself.
      call_peer_ = m.uin();
      if (scripted_caller_ != m.uin()) return;
      scripted_caller_ = 0;
      const uint32_t caller = m.uin();
      // An empty text makes the caller say its own sentence.
      tasks_.After(kScriptedTalkDelay, [this, caller] { Talk(caller, ""); });
      return;
    }
    case PttCommand::UserCloseCallReq: {
      ptt::UserCloseCallReq m;
      // A close for someone other than the current partner is ignored.
      if (ParseBody(packet.body, m) && m.uin() == call_peer_) call_peer_ = 0;
      return;
    }
    case PttCommand::CallGroupUserReq: {
      ptt::CallGroupUserReq m;
      if (!ParseBody(packet.body, m)) return;
      dispatcher_ = m.baserequest().uin();
      // The server answers with this id right after this hook.
      temp_group_ = next_temp_group_++;
      ptt_.SetNextTemporaryGroupId(temp_group_);
      temp_members_ = SplitIds(m.calleds().string());
      std::vector<MemberStatus> states;
      std::vector<uint32_t> answering;
      // States follow the order of the called ids; unknown and offline ids get none.
      for (uint32_t id : temp_members_) {
        for (const DemoMember& member : members_) {
          if (member.id == id && member.state != kStateOffline) {
            states.push_back({id, kStateOnline, temp_group_, seq_});
            answering.push_back(id);
          }
        }
      }
      const bool video = m.type() == proto::kVideoCall;
      const uint32_t gid = temp_group_;
      // The video call begins even when no one answers; only a close ends it.
      if (video) video_media_.BeginCall(gid, dispatcher_);
      const uint32_t seq = seq_++;
      // Without anyone answering there is nothing to push.
      if (states.empty()) return;
      tasks_.After(options_.answer_delay, [this, seq, states, video, gid, answering] {
        // The video starts as the console learns of the answer.
        if (video) video_media_.MembersAnswered(gid, answering);
        ptt_.PushGroupStatus(seq, states);
      });
      return;
    }
    case PttCommand::UserCloseGroupCallReq: {
      ptt::UserCloseGroupCallReq m;
      // A close ends the group call it names only, as a leave does.
      if (!ParseBody(packet.body, m)) return;
      // Any named video call ends, even one that is not the current temporary group.
      video_media_.EndCall(m.gid());
      if (m.gid() != temp_group_) return;
      temp_group_ = 0;
      temp_members_.clear();
      return;
    }
    default:
      return;
  }
}

// Runs on its own thread; a member whose clip fails is logged and skipped, and the index i gives
// each member's clip a pattern of its own.
void DemoService::MakeVideoClips(std::vector<DemoMember> members) {
  if (FindClipFont().empty()) Log("video: no font found; each member's clip shows a pattern of its own, no name");
  for (size_t i = 0; i < members.size() && !clips_stop_; ++i) {
    std::string error;
    VideoClip clip = MakeMemberClip(members[i].name, i, options_.work_dir / "video", &error);
    if (clip.frames.empty()) {
      Log("video: " + error);
      continue;
    }
    video_media_.SetClip(members[i].id, std::move(clip.frames));
  }
}

std::string DemoService::WallScreenPage(const std::string& target) const {
  Json::Value config(Json::objectValue);
  // The console's user comes from idforadmin, 0 when absent.
  config["user"] = QueryNumber(target, "idforadmin").value_or(0);
  config["members"] = Json::Value(Json::arrayValue);
  // Each listed id appears even if unknown, named by its number and shown offline.
  for (uint32_t id : SplitIds(QueryValue(target, "clientid").value_or(""))) {
    const std::optional<DemoMember> m = FindMember(id);
    Json::Value v(Json::objectValue);
    v["id"] = id;
    v["name"] = m ? m->name : std::to_string(id);
    v["state"] = m ? m->state : kStateOffline;
    config["members"].append(v);
  }
  return WallScreenHtml(config);
}

std::string DemoService::SosVideoPage(const std::string& target) const {
  Json::Value config(Json::objectValue);
  config["user"] = QueryNumber(target, "idforadmin").value_or(0);
  // The SOS sender; should an SOS have come as the call was placed, the
  // list's first member.
  const std::vector<uint32_t> ids = SplitIds(QueryValue(target, "clientid").value_or(""));
  // Without ids the sender is 0, shown with the name "0" unless a member has that id.
  const uint32_t sender = ids.empty() ? 0 : ids.front();
  const std::optional<DemoMember> m = FindMember(sender);
  config["sender"] = sender;
  config["name"] = m ? m->name : std::to_string(sender);
  return SosVideoHtml(config);
}

const std::vector<int16_t>& DemoService::Speech(const std::string& text) {
  // Held through the synthesis, so two talks of the same text make it only once.
  std::lock_guard<std::mutex> lock(speech_mu_);
  auto it = speech_.find(text);
  if (it != speech_.end()) return it->second;
  std::string error;
  std::vector<int16_t> pcm = SpeakSentence(text, options_.work_dir / "speech", &error);
  // A failed synthesis logs once and caches the tone under that text, so the failure is not
  // retried.
  if (pcm.empty()) {
    Log("speech: " + error + "; members hum a tone instead");
    pcm = FallbackSpeech();
  }
  return speech_.emplace(text, std::move(pcm)).first->second;
}

bool DemoService::Talk(uint32_t member, const std::string& text) {
  const std::optional<DemoMember> who = FindMember(member);
  if (!who) return false;
  // An empty text stands for the member's own sentence.
  const std::string sentence = text.empty() ? who->sentence : text;
  const std::vector<std::vector<uint8_t>> payloads = EncodeVoicePayloads(Speech(sentence));
  // A talk with nothing to send counts as a failure, like an unknown member.
  if (payloads.empty()) return false;

  VoicePacket packet;
  MediaServer* server = &group_media_;
  size_t talk_number;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The route is chosen under the lock: the call partner talks on the call media to the
    // dispatcher, a temporary group member on the call media to that group, anyone else on the
    // group media to the joined group, or to its own group if none is joined. Example: with 3001
    // joined, member 2003 of 3002 talks into 3001.
    if (call_peer_ == member) {
      server = &call_media_;
      packet.peer_id = dispatcher_;
      packet.group_flag = 0;
    } else if (temp_group_ != 0 &&
               std::find(temp_members_.begin(), temp_members_.end(), member) != temp_members_.end()) {
      server = &call_media_;
      packet.peer_id = temp_group_;
    } else {
      packet.peer_id = joined_group_ != 0 ? joined_group_ : who->group;
    }
    // Each talk starts with a fresh random source id and sequence number.
    packet.ssrc = std::uniform_int_distribution<uint32_t>(1, 32767)(rng_);
    packet.sequence = static_cast<uint16_t>(rng_());
    // Numbers the talks within this run, so two talks of one member make different recording
    // names.
    talk_number = ++talks_;
  }
  packet.talker_id = member;
  packet.payload_type = kSilkPayloadType;
  // The wall clock in milliseconds, kept to 32 bits; each next packet adds kPacketMs.
  const uint32_t first_timestamp =
      static_cast<uint32_t>(std::chrono::duration_cast<Ms>(std::chrono::system_clock::now().time_since_epoch()).count());
  Log("talk: " + who->name + " says \"" + sentence + "\"");

  // Every packet, then the two end-of-talk packets, goes to every address the
  // media server has heard from lately.
  auto send = [server](VoicePacket p) {
    for (const sockaddr_in& to : server->Members()) server->SendVoice(to, p);
  };
  const auto start = TimedTasks::Clock::now();
  // One step past the last payload sends the two end packets, marked and filled with 100 zero
  // bytes, in one task. Example: three payloads go out at 0, 1 and 2 intervals with sequences s to
  // s+2, and the end packets s+3 and s+4 go at 3 intervals.
  for (size_t k = 0; k <= payloads.size(); ++k) {
    VoicePacket p = packet;
    p.sequence = static_cast<uint16_t>(packet.sequence + k);
    p.timestamp = first_timestamp + static_cast<uint32_t>(k * kPacketMs);
    if (k < payloads.size()) {
      p.payload = payloads[k];
      tasks_.At(start + options_.packet_interval * k, [send, p] { send(p); });
    } else {
      p.marker = true;
      p.payload.assign(100, 0);
      VoicePacket second = p;
      second.sequence = static_cast<uint16_t>(p.sequence + 1);
      tasks_.At(start + options_.packet_interval * k, [send, p, second] {
        send(p);
        send(second);
      });
    }
  }
  // The recording is added when the last packet is due, so /sim/recordings lists a talk only once
  // it is over; Talk itself returns once everything is scheduled.
  const auto end = start + options_.packet_interval * payloads.size();
  tasks_.At(end, [this, member, talk_number, sentence, payloads, first_timestamp] {
    const std::optional<DemoMember> m = FindMember(member);
    AddRecording("talk-" + std::to_string(member) + "-" + run_stamp_ + "-" + std::to_string(talk_number) + ".sil",
                 (m ? m->name : std::to_string(member)) + ": " + sentence, BuildSilFile(payloads, first_timestamp));
  });
  return true;
}

bool DemoService::CallDispatcher(uint32_t member) {
  if (!FindMember(member)) return false;
  Log("call: member " + std::to_string(member) + " calls the dispatcher");
  // The incoming call names the call media server's address; the result is the push's.
  return ptt_.PushIncomingCall(member, Address(call_media_.Port()));
}

bool DemoService::HangUp(uint32_t member) {
  if (!FindMember(member)) return false;
  uint32_t seq;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The partner is cleared only if it is this member, but the hung-up state is pushed either
    // way.
    if (call_peer_ == member) call_peer_ = 0;
    seq = seq_++;
  }
  return ptt_.PushPartnerStatus(member, kStateHungUp, seq);
}

bool DemoService::SendSos(uint32_t member, uint32_t lat, uint32_t lon) {
  const std::optional<DemoMember> who = FindMember(member);
  if (!who) return false;
  Log("sos: from " + who->name);
  // The SOS carries the current time in seconds.
  return ptt_.PushSos(member, who->name, lat, lon, static_cast<uint32_t>(std::time(nullptr)));
}

bool DemoService::SetStatus(uint32_t member, uint32_t status) {
  uint32_t seq, gid;
  bool partner;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(members_.begin(), members_.end(), [&](const DemoMember& m) { return m.id == member; });
    if (it == members_.end()) return false;
    // The new state stays, so later start pages, joins and calls see it.
    it->state = status;
    seq = seq_++;
    partner = call_peer_ == member;
    // A partner leaving the online state ends the call.
    if (partner && status != kStateOnline) call_peer_ = 0;
    const bool in_temp = temp_group_ != 0 &&
                         std::find(temp_members_.begin(), temp_members_.end(), member) != temp_members_.end();
    // Outside a call the state goes to the temporary group if the member is in it, else to the
    // member's own group, whichever group is joined.
    gid = in_temp ? temp_group_ : it->group;
  }
  if (partner) return ptt_.PushPartnerStatus(member, status, seq);
  return ptt_.PushGroupStatus(seq, {{member, status, gid, seq}});
}

void DemoService::PauseSchedule(bool paused) {
  // ScheduleStep holds this lock while a step acts, so pausing waits for a running step to finish.
  std::lock_guard<std::mutex> lock(schedule_mu_);
  schedule_paused_ = paused;
}

void DemoService::ScheduleStep(size_t step) {
  {
    std::lock_guard<std::mutex> lock(schedule_mu_);
    if (!schedule_paused_) ScheduleAct(step);
  }
  // Rescheduled even while paused, so the step number keeps counting and the schedule carries on
  // where the count stands.
  tasks_.After(options_.schedule_period, [this, step] { ScheduleStep(step + 1); });
}

// Steps cycle through four acts: a talk, a member going on- or offline, a scripted call and an
// SOS.
void DemoService::ScheduleAct(size_t step) {
  std::vector<DemoMember> members;
  uint32_t joined;
  {
    std::lock_guard<std::mutex> lock(mu_);
    members = members_;
    joined = joined_group_;
  }
  if (!members.empty()) {
    // Someone of the joined group talks; the others take turns.
    const DemoMember* speaker = &members[step % members.size()];
    for (const DemoMember& m : members) {
      if (m.group == joined && m.state != kStateOffline && (step / 4) % 2 == 0) {
        speaker = &m;
        break;
      }
    }
    // Changes every four steps: steps 1 to 3 use members[0], steps 5 to 7 members[1].
    const DemoMember& other = members[(step / 4) % members.size()];
    switch (step % 4) {
      case 0:
        Talk(speaker->id, "");
        break;
      case 1:
        SetStatus(other.id, other.state == kStateOffline ? kStateOnline : kStateOffline);
        break;
      case 2: {
        // The caller is the member after other. Example: step 2 calls members[1].
        const DemoMember& caller = members[(step / 4 + 1) % members.size()];
        {
          std::lock_guard<std::mutex> lock(mu_);
          scripted_caller_ = caller.id;
        }
        CallDispatcher(caller.id);
        const uint32_t id = caller.id;
        // Hangs up once the talk (taken or not) is over.
        tasks_.After(kScriptedTalkDelay + Ms(8000) + kScriptedHangUpDelay, [this, id] {
          bool in_call;
          {
            std::lock_guard<std::mutex> lock(mu_);
            in_call = call_peer_ == id;
            if (scripted_caller_ == id) scripted_caller_ = 0;
          }
          if (in_call) HangUp(id);
        });
        break;
      }
      default:
        SendSos(other.id, kDefaultLat, kDefaultLon);
        break;
    }
  }
}

// Names are unique per run through the run stamp and talk number, so each recording gets its own
// download path.
void DemoService::AddRecording(const std::string& name, const std::string& title, std::string bytes) {
  {
    std::lock_guard<std::mutex> lock(recordings_mu_);
    recordings_.push_back({name, title, std::move(bytes)});
  }
  // The bytes are looked up at request time, by name.
  web_.Handle("/recordings/" + name, [this, name](const HttpRequest&) {
    HttpResponse r;
    r.content_type = "application/octet-stream";
    r.body = RecordingBytes(name);
    return r;
  });
}

std::string DemoService::RecordingBytes(const std::string& name) const {
  std::lock_guard<std::mutex> lock(recordings_mu_);
  for (const Recording& r : recordings_) {
    if (r.name == name) return r.bytes;
  }
  // An unknown name gives an empty body.
  return "";
}

// Listed in the order they were added, each with its download path.
Json::Value DemoService::Recordings() const {
  Json::Value all(Json::arrayValue);
  std::lock_guard<std::mutex> lock(recordings_mu_);
  for (const Recording& r : recordings_) {
    Json::Value v(Json::objectValue);
    v["name"] = r.name;
    v["title"] = r.title;
    v["url"] = "/recordings/" + r.name;
    all.append(v);
  }
  return all;
}

// Lists every packet the PTT server kept, with the fields DescribeBody can read from it.
Json::Value DemoService::ReceivedCommands() const {
  Json::Value all(Json::arrayValue);
  for (const ReceivedPacket& p : ptt_.Received()) {
    Json::Value v(Json::objectValue);
    v["command"] = p.command;
    v["name"] = CommandName(p.command);
    v["sequence"] = p.sequence;
    v["size"] = static_cast<Json::UInt64>(p.datagram_size);
    DescribeBody(p.command, p.body, &v);
    all.append(v);
  }
  return all;
}

}  // namespace sim
