// The main dialog's group and call control, its media session, and the work
// the receive thread hands over when the server answers or pushes a call.
// All of it runs on the UI thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>

#include "media/engine_talk.h"
#include "media/media_engine.h"
#include "media/shell_hooks.h"
#include "pelmora/call_codes.h"
#include "pelmora/console_settings.h"
#include "pelmora/language_texts.h"
#include "pelmora/pelmoradlg.h"
#include "pelmora/shell_support.h"
#include "pelmora/shell_workers.h"
#include "pelmora/video_wall_threads.h"
#include "platform/post/window_messages.h"
#include "platform/sys/log.h"
#include "platform/sys/text_convert.h"
#include "platform/ui/ui.h"
#include "proto/call_signalling.h"
#include "proto/push_signalling.h"
#include "proto/server_discovery.h"
#include "proto/signalling_client.h"

namespace pelmora {

namespace {

// Longest member list a temporary group request carries.
constexpr size_t kMaxMemberListChars = 1023;

constexpr bool IsMediaPort(uint32_t port) { return port >= 1 && port <= 65535; }

// A group join the server leaves unanswered is sent again at the keep-alive's pace.
uint32_t KeepAlivePeriodMs() { return static_cast<uint32_t>(CurrentConsoleSettings().keepalive_period.count()); }

// How long a press waits for the talk released just before it to end. The
// engine sends one talk at a time, and a released talk still captures its
// last block (200 ms) and sends its end packets; a working sound card ends
// it well within this. A device that stalls ends it later, and the press is
// then refused as before.
constexpr std::chrono::milliseconds kReleasedTalkWait{1000};

// How long an end of the console waits for the end packets of a talk it
// released. The engine sends them within its own limits (a capture that
// stalls, a send queue that nothing drains); this only keeps an engine that
// does not run from holding the end.
constexpr std::chrono::milliseconds kTalkEndWait{8000};

}  // namespace

// --- Connect ------------------------------------------------------------------------

void CPelmoraDlg::Connect(uint32_t user_id, int32_t region_code) {
  if (connected_) return;
  proto::OpenPttSocket();
  user_id_.store(user_id);
  directories_user_id_.store(0);
  stop_flag_.store(false);
  if (proto::FetchServerIp(user_id, region_code) == 0) {
    ShowLanguageMessage(static_cast<int>(LanguageMessage::ServerIpFailed));
    return;
  }
  // The engine is up before any worker can hand it work.
  media::EngineInit();
  if (!workers_->Start()) {
    media::EngineCleanup();
    ShowMessage(L"The console could not start its workers.");
    return;
  }
  connected_ = true;
  p2p_directory_ = GetUserDirectory(user_id, kDirP2p);
  temp_call_directory_ = GetUserDirectory(user_id, kDirTempCall);
  sys::Log(sys::LogLevel::Info, "console", "connected as user %u to the PTT server %s", user_id,
               proto::SignallingServerIp().c_str());
}

// --- Media session ------------------------------------------------------------------

bool CPelmoraDlg::StartMediaSession(uint32_t user_id, uint32_t media_ip, uint32_t media_port,
                                    const std::wstring& dir) {
  if (media_session_ != nullptr) {
    if (session_ip_ == media_ip && session_port_ == media_port) return true;
    StopMediaSession();
  }
  // Refused only now: an answer that names no usable media server still
  // ends the old call's media, so that no talk goes to the old server for
  // the call the answer set up.
  if (!IsMediaPort(media_port) || media_ip == 0) return false;
  const int32_t key = static_cast<int32_t>(NextRandomId());
  media::Session* session =
      media::OpenSession(key, media_ip, static_cast<uint16_t>(media_port), dir, /*filter=*/false);
  if (session == nullptr) return false;
  media::StartSessionHeartbeat(session, media_ip, static_cast<uint16_t>(media_port), user_id, kSessionHeartbeatValue,
                               kSessionHeartbeatKeptWord, kSessionHeartbeatFlag);
  media_session_ = session;
  has_session_.store(true);
  session_ip_ = media_ip;
  session_port_ = media_port;
  session_key_ = key;
  return true;
}

bool CPelmoraDlg::StopMediaSession() {
  if (media_session_ == nullptr) return true;
  // Every end of a call, and every change of its media server, passes here.
  CutTalk("its call's media ends");
  if (const uint32_t talker = media::TalkerSsrc.load(); talker != 0) media::StopListen(media_session_, talker);
  media_session_ = nullptr;
  has_session_.store(false);
  media::CloseSession(session_key_);
  session_key_ = 0;
  return true;
}

uint32_t CPelmoraDlg::StartTalking(uint32_t ssrc, uint32_t talker, uint32_t target, uint8_t group_flag) {
  std::string called;
  {
    std::lock_guard<std::mutex> lock(text_mu_);
    called = called_party_;
  }
  const uint32_t started =
      media::StartTalk(media_session_, ssrc, talker, target, group_flag, kDispatcherTalkType, kDispatcherTalkQuality,
                       called.c_str());
  if (started != 0 && media::CheckTalk(media_session_, started) != 0) {
    media::StopTalk(media_session_, started);
    return 0;
  }
  return started;
}

// --- The current call ----------------------------------------------------------------
//
// One state machine: the page's starts and ends, the server's answers, the
// partner's and the members' statuses, the media link's loss, the timers and
// the boxes are its events, and each is routed through the call it names.
// Whatever outlives a moment carries its call's number (CallState::id) and
// acts only while that call is current.

const char* CallPhaseName(CallPhase phase) {
  switch (phase) {
    case CallPhase::NoCall:
      return "no call";
    case CallPhase::Single:
      return "single call";
    case CallPhase::Group:
      return "group";
    case CallPhase::Temporary:
      return "temporary group or video call";
  }
  return "?";
}

const char* CallProgressName(CallProgress progress) {
  switch (progress) {
    case CallProgress::Current:
      return "current";
    case CallProgress::Placing:
      return "placing";
    case CallProgress::EndedByPartner:
      return "ended by the partner";
    case CallProgress::Rejoining:
      return "rejoining";
  }
  return "?";
}

CallState CPelmoraDlg::NewCall(CallPhase kind) {
  CallState call;
  call.id = ++last_call_id_;
  call.kind = kind;
  return call;
}

CallState CPelmoraDlg::EndedCall() {
  CallState none = NewCall(CallPhase::NoCall);
  // PeerId keeps naming the last partner once its call ended, as the
  // group-status filter and the wall's refresh have always read it.
  none.partner = call_.partner;
  return none;
}

void CPelmoraDlg::SetCall(CallState next) {
  const CallState before = std::exchange(call_, std::move(next));
  const bool new_call = before.id != call_.id;
  if (before.kind != call_.kind) {
    sys::Log(sys::LogLevel::Info, "console", "call phase: %s -> %s", CallPhaseName(before.kind),
             CallPhaseName(call_.kind));
  }
  if (new_call || before.progress != call_.progress) {
    sys::Log(sys::LogLevel::Debug, "console", "call %llu (%s, partner %u) is now call %llu: %s, %s, partner %u",
             static_cast<unsigned long long>(before.id), CallPhaseName(before.kind), before.partner,
             static_cast<unsigned long long>(call_.id), CallPhaseName(call_.kind), CallProgressName(call_.progress),
             call_.partner);
  }
  call_phase_.store(call_.kind);
  call_number_.store(call_.id);
  peer_id_.store(call_.partner);
  media_ip_.store(call_.media.ip);
  media_port_.store(call_.media.port);
  video_call_active_.store(call_.IsVideo());
  media::VideoCallFlag.store(call_.IsVideo());
  // The busy word of incoming calls holds while the call taken is current.
  if (before.incoming && (new_call || !call_.incoming)) IncomingCallActive.store(false);
  if (call_.incoming) IncomingCallActive.store(true);
  if (new_call) ForgetEndedCall();
  CloseMootPrompts();
}

void CPelmoraDlg::ForgetEndedCall() {
  // Every call timer belongs to an earlier call now.
  if (IsCreated()) {
    for (const auto& [timer, call] : call_timers_) KillTimer(timer);
  }
  call_timers_.clear();
}

void CPelmoraDlg::CloseMootPrompts() {
  // A prompt whose call ended, was replaced or was answered asks nothing any more.
  for (const RecallPrompt& prompt : recall_prompts_) {
    if (prompt.call != call_.id || !RecallWanted(prompt.timer)) ui::EndMessageBoxById(prompt.box, ui::IDCANCEL);
  }
}

bool CPelmoraDlg::RecallWanted(uint32_t timer) const {
  if (timer == kTimerSingleRetry) {
    // A call without a media server cannot be talked in, whether or not the member answered.
    return call_.Is(CallPhase::Single) && !call_.incoming && call_.progress != CallProgress::EndedByPartner &&
           !call_.SetUp();
  }
  return call_.Is(CallPhase::Temporary) && !call_.member_answered;
}

void CPelmoraDlg::SetCallTimer(uint32_t timer, uint32_t period_ms) {
  if (!IsCreated()) return;
  SetTimer(timer, period_ms);
  call_timers_[timer] = call_.id;
}

void CPelmoraDlg::KillCallTimer(uint32_t timer) {
  if (IsCreated()) KillTimer(timer);
  call_timers_.erase(timer);
}

bool CPelmoraDlg::CallTimerIsCurrent(uint32_t timer) {
  const auto it = call_timers_.find(timer);
  if (it != call_timers_.end() && it->second == call_.id) return true;
  // A tick of a call that is gone: the timer goes with it.
  KillCallTimer(timer);
  return false;
}

void CPelmoraDlg::KillRetryTimers() {
  KillCallTimer(kTimerSingleRetry);
  KillCallTimer(kTimerTempRetry);
}

bool CPelmoraDlg::CallIsOpen() const {
  return call_.kind != CallPhase::NoCall && (has_session_.load() || call_.AnswerAwaited());
}

bool CPelmoraDlg::GroupJoinAwaited() const { return call_.Is(CallPhase::Group) && call_.AnswerAwaited(); }

// --- Shared steps -------------------------------------------------------------------

bool CPelmoraDlg::RefusedForConference() {
  if (VideoWallState() != WallState::Open || page_state_ != kPageStateVideoConference) return false;
  ShowLanguageMessage(static_cast<int>(LanguageMessage::VideoConferenceBusy));
  return true;
}

void CPelmoraDlg::StopRecordingPlayback() {
  if (playing_id_ != 0) m_broad_play_stop(L"");
}

void CPelmoraDlg::WaitForAnswer(uint64_t call) {
  // Answers to earlier requests may come first; each wakes the wait and is
  // judged, and only the answer taken for this call ends it.
  const auto deadline = std::chrono::steady_clock::now() + CurrentConsoleSettings().answer_wait;
  for (;;) {
    TakeArrivedAnswers();
    if (call_.id != call || call_.progress != CallProgress::Placing) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    answer_event_->Wait(left);
  }
}

void CPelmoraDlg::TellTalkFailed(const std::wstring& why) {
  sys::Log(sys::LogLevel::Warning, "console", "the talk did not start: %s", sys::WideToUtf8(why).c_str());
  // The page shows the dispatcher as not talking, and the dispatcher is told why.
  CallTalkStatusScript(UserId(), 0);
  ShowMessage(why);
}

void CPelmoraDlg::CutTalk(const char* why) {
  if (outgoing_ssrc_ == 0) return;
  sys::Log(sys::LogLevel::Info, "console", "the talk being sent is stopped: %s", why);
  m_record_out();
  // The page still shows the key held: it is told, as of a talk that could
  // not start. Only the page's own release (m_record_out) goes untold, and
  // the console's end, with which the page goes too (and which may come
  // when the display is already lost).
  if (!shut_down_) CallTalkStatusScript(UserId(), 0);
}

// --- Starting a call ------------------------------------------------------------------

void CPelmoraDlg::I_InitializeOcx(int32_t user_id, int32_t region_code) {
  key_swallow_ = true;
  const uint32_t user = static_cast<uint32_t>(user_id);
  if (user != UserId()) {
    user_id_.store(user);
    proto::CurrentSessionKey.store(0);
    stop_flag_.store(false);
    if (connected_) {
      // The running workers use the new id; recordings go to its folders.
      p2p_directory_ = GetUserDirectory(user, kDirP2p);
      temp_call_directory_ = GetUserDirectory(user, kDirTempCall);
    } else {
      Connect(user, region_code);
    }
  }
  stop_flag_.store(false);
}

bool CPelmoraDlg::m_group_in(int32_t user_id, const std::wstring& group_list) {
  if (RefusedForConference()) return false;
  StopRecordingPlayback();
  if (media::TalkerSsrc.load() != 0) {
    PostMessage(post::WM_TALK_STATUS, static_cast<intptr_t>(media::CurrentTalkerId.load()), post::kTalkerStopped);
  }
  EndCurrentCall();
  outgoing_ssrc_ = 0;
  const std::string list = sys::WideToUtf8(group_list);
  if (list.empty()) return false;
  const std::vector<int32_t> groups = SplitIntList(list, ",");
  if (groups.empty()) return false;
  answer_event_->Wait(std::chrono::milliseconds(0));  // an earlier answer's signal
  // The join is placed before it is sent: its answer may come during the wait.
  CallState join = NewCall(CallPhase::Group);
  join.partner = static_cast<uint32_t>(groups.front());
  join.progress = CallProgress::Placing;
  const uint64_t id = join.id;
  SetCall(std::move(join));
  StopEndResends({StartKind::GroupJoin, call_.partner, {}});
  if (proto::SendGroupUserActionReq(static_cast<uint32_t>(user_id), proto::kGroupJoin, call_.partner) != 0) {
    SetCall(EndedCall());
    return false;  // not signed in to the PTT server yet: nothing was sent
  }
  WaitForAnswer(id);
  {
    std::lock_guard<std::mutex> lock(text_mu_);
    group_list_ = group_list;
    called_party_.clear();
  }
  CallTypeGlobal.store(kCallGroup);
  // A join the server does not answer is sent again (OnGroupRejoinTimer).
  if (call_.id == id) SetCallTimer(kTimerGroupRejoin, KeepAlivePeriodMs());
  return !link_error_.load();
}

void CPelmoraDlg::m_record_inone(int32_t user_id, int32_t callee_id) {
  if (RefusedForConference()) return;
  // A single call whose partner answered goes on: the page hangs it up first.
  if (call_.Is(CallPhase::Single) && call_.partner_answered) return;
  PlaceSingleCall(static_cast<uint32_t>(user_id), static_cast<uint32_t>(callee_id));
}

void CPelmoraDlg::PlaceSingleCall(uint32_t own, uint32_t callee) {
  EndCurrentCall();
  outgoing_ssrc_ = 0;
  media::TalkerSsrc.store(0);
  answer_event_->Wait(std::chrono::milliseconds(0));
  // The call is placed before its request is sent: the answer may come during the wait.
  CallState call = NewCall(CallPhase::Single);
  call.partner = callee;
  call.progress = CallProgress::Placing;
  const uint64_t id = call.id;
  SetCall(std::move(call));
  CallTypeGlobal.store(kCallSingle);
  answer_book_.SingleCallRequested(id, ui::NowMs());
  StopEndResends({StartKind::SingleCall, callee, {}});
  proto::SendCallUserReq(own, callee);
  WaitForAnswer(id);
  {
    std::lock_guard<std::mutex> lock(text_mu_);
    called_party_ = std::to_string(callee);
  }
  if (call_.id == id) SetCallTimer(kTimerSingleRetry, 10000);
}

int32_t CPelmoraDlg::m_temp_group_call(int32_t user_id, const std::wstring& member_list) {
  if (RefusedForConference()) return 0;
  if (member_list.size() > kMaxMemberListChars) {
    ShowMessage(L"The member list is too long for one call request (at most 1023 characters).");
    return 0;
  }
  PlaceGroupCall(static_cast<uint32_t>(user_id), member_list);
  return 1;
}

void CPelmoraDlg::PlaceGroupCall(uint32_t own, const std::wstring& member_list) {
  EndCurrentCall();
  CallState call = NewCall(CallPhase::Temporary);
  call.member_list = member_list;
  call.members = sys::WideToUtf8(member_list);
  call.progress = CallProgress::Placing;
  const uint64_t id = call.id;
  const std::string members = call.members;
  SetCall(std::move(call));
  CallTypeGlobal.store(kCallTemporary);
  {
    std::lock_guard<std::mutex> lock(text_mu_);
    called_party_ = std::to_string(own) + ";" + members;
  }
  answer_event_->Wait(std::chrono::milliseconds(0));
  StopEndResends({StartKind::GroupCall, 0, members});
  proto::SendCallGroupUserReq(proto::kTemporaryGroupCall, own, members);
  WaitForAnswer(id);
  if (call_.id == id) SetCallTimer(kTimerTempRetry, 33000);
}

// --- Ending a call ----------------------------------------------------------------------

void CPelmoraDlg::m_group_out(int32_t user_id) {
  if (!call_.Is(CallPhase::Group)) {
    // No group to leave: a single or temporary group call goes on until its
    // own hang-up or close, and no leave names its partner.
    sys::Log(sys::LogLevel::Debug, "console", "leave ignored: no group joined (%s)", CallPhaseName(call_.kind));
    return;
  }
  LeaveGroup(static_cast<uint32_t>(user_id));
}

void CPelmoraDlg::m_hang(int32_t user_id, int32_t peer_id) {
  const uint32_t peer = static_cast<uint32_t>(peer_id);
  if (!call_.Is(CallPhase::Single) || call_.partner != peer) {
    // A group, a video or temporary group call, or a single call with
    // another member goes on: the server has no call with this member to end.
    sys::Log(sys::LogLevel::Info, "console", "hang-up of member %u ignored: the current call is a %s with %u", peer,
             CallPhaseName(call_.kind), call_.partner);
    return;
  }
  HangUp(static_cast<uint32_t>(user_id));
}

int32_t CPelmoraDlg::m_temp_group_close(int32_t user_id) {
  if (!call_.Is(CallPhase::Temporary)) {
    sys::Log(sys::LogLevel::Info, "console", "temporary group close ignored: the current call is a %s",
             CallPhaseName(call_.kind));
    return 1;
  }
  EndGroupCall(static_cast<uint32_t>(user_id), 0);
  return 1;
}

void CPelmoraDlg::EndCurrentCall(uint32_t own) {
  if (!CallIsOpen()) return;
  switch (call_.kind) {
    case CallPhase::Group:
      LeaveGroup(own);
      break;
    case CallPhase::Single:
      HangUp(own);
      break;
    case CallPhase::Temporary:
      // A video call's close goes to the server twice, as the page's close sends it.
      EndGroupCall(own, call_.video ? own : 0);
      break;
    case CallPhase::NoCall:
      break;
  }
}

void CPelmoraDlg::EndCurrentCall() { EndCurrentCall(UserId()); }

void CPelmoraDlg::LeaveGroup(uint32_t own) {
  KillRetryTimers();
  StopRecordingPlayback();
  SendEnd({EndKind::Leave, call_.partner}, own, 0);
  StopMediaSession();
  SetCall(EndedCall());
}

void CPelmoraDlg::HangUp(uint32_t own) {
  StopRecordingPlayback();
  SendEnd({EndKind::HangUp, call_.partner}, own, 0);
  StopMediaSession();
  SetCall(EndedCall());
  // The next incoming call from the same media server is a new call.
  last_incoming_ip_ = 0;
  last_incoming_port_ = 0;
}

void CPelmoraDlg::EndGroupCall(uint32_t own, uint32_t second_own) {
  StopRecordingPlayback();
  if (call_.progress == CallProgress::Placing) {
    // The group's id comes with the answer: the close goes out then
    // (TakeArrivedAnswers), and again until answered.
    answer_book_.GroupCallAbandoned(call_.members, ui::NowMs());
  } else {
    SendEnd({EndKind::GroupClose, call_.partner}, own, second_own);
  }
  const bool video = call_.video;
  StopMediaSession();
  SetCall(EndedCall());
  video_list_split_ = 0;
  // The wall's threads ran for the video call; the wall itself stays until its own close.
  if (video) wall_threads_->Stop();
}

// --- Ends the server has not answered -------------------------------------------------

void CPelmoraDlg::SendEnd(EndKey key, uint32_t own, uint32_t second_own) {
  // Not signed in: the server knows no call of the console's to end.
  if (!SendEndDatagrams(key, own, second_own)) return;
  pending_ends_.Sent(key, own, second_own, ui::NowMs());
  ScheduleEndResends();
}

bool CPelmoraDlg::SendEndDatagrams(const EndKey& key, uint32_t own, uint32_t second_own) {
  switch (key.kind) {
    case EndKind::HangUp:
      proto::SendUserCloseCallReq(own, key.id);
      return true;
    case EndKind::Leave:
      return proto::SendGroupUserActionReq(own, proto::kGroupLeave, key.id) == 0;
    case EndKind::GroupClose:
      proto::SendUserCloseGroupCallReq(own, key.id);
      if (second_own != 0) proto::SendUserCloseGroupCallReq(second_own, key.id);
      return true;
  }
  return false;
}

void CPelmoraDlg::StopEndResends(const CallStart& start) {
  const std::vector<EndKey> stopped = pending_ends_.Cancel(start);
  for (const EndKey& key : stopped) {
    sys::Log(sys::LogLevel::Info, "console", "the %s of %u is not sent again: a new call names it",
             EndKindName(key.kind), key.id);
  }
  if (!stopped.empty()) ScheduleEndResends();
}

void CPelmoraDlg::OnEndAnswered(const EndAnswer& answer) {
  if (const std::optional<EndKey> settled = pending_ends_.Settle(answer)) {
    sys::Log(sys::LogLevel::Debug, "console", "the server answered the %s of %u", EndKindName(settled->kind),
             settled->id);
    ScheduleEndResends();
    return;
  }
  // A repeat, or the answer to an end given up or stopped by a new call.
  sys::Log(sys::LogLevel::Debug, "console", "an answer to a %s of %u ends nothing that waits",
           EndKindName(answer.kind), answer.id);
}

void CPelmoraDlg::OnEndResendTimer() {
  std::vector<EndKey> given_up;
  if (!shut_down_) {
    for (const PendingEnd& end : pending_ends_.TakeDue(ui::NowMs(), &given_up)) {
      sys::Log(sys::LogLevel::Info, "console", "the %s of %u is sent again (%d): the server has not answered it",
               EndKindName(end.key.kind), end.key.id, end.resends);
      SendEndDatagrams(end.key, end.own, end.second_own);
    }
  }
  for (const EndKey& key : given_up) {
    sys::Log(sys::LogLevel::Warning, "console", "the server never answered the %s of %u", EndKindName(key.kind),
             key.id);
  }
  ScheduleEndResends();
}

void CPelmoraDlg::ScheduleEndResends() {
  if (!IsCreated()) return;
  const std::optional<int64_t> next = pending_ends_.NextDueMs();
  // The process is ending: the ends went out once, as its last word.
  if (shut_down_ || !next) {
    KillTimer(kTimerEndResend);
    return;
  }
  const int64_t wait = std::max<int64_t>(*next - ui::NowMs(), 1);
  SetTimer(kTimerEndResend, static_cast<uint32_t>(wait));
}

void CPelmoraDlg::EndTalkAndCall(uint32_t own) {
  if (media_session_ != nullptr) {
    CutTalk("the console ends");
    // The session, and with it the talk's send queue, goes with the call. A
    // talk the page released just before still captures what the key was
    // held for, as one released now does: the session would cut it, so it
    // ends first, recorded whole and with its end packets sent.
    if (!media::WaitTalkSent(kTalkEndWait)) {
      sys::Log(sys::LogLevel::Warning, "console", "the talk's end was not sent before the console left the call");
    }
  }
  EndCurrentCall(own);
}

// --- The talk key -------------------------------------------------------------------

int32_t CPelmoraDlg::m_record_insome() {
  const CallPhase phase = call_.kind;
  LanguageMessage refusal;
  if (phase == CallPhase::Single && !call_.partner_answered) {
    refusal = LanguageMessage::CallFailedOrRejected;
  } else if (phase == CallPhase::Group && !call_.SetUp()) {
    refusal = LanguageMessage::GroupEntryFailed;
  } else if (phase == CallPhase::Temporary && !call_.member_answered) {
    refusal = LanguageMessage::TempGroupNotStarted;
  } else if (outgoing_ssrc_ != 0) {
    refusal = LanguageMessage::InSpeaking;
  } else if (media_session_ == nullptr) {
    refusal = LanguageMessage::NotOnlineOrNotInGroup;
  } else {
    StopRecordingPlayback();
    if (!media::WaitTalkSent(kReleasedTalkWait)) {
      sys::Log(sys::LogLevel::Warning, "console", "the talk released last has not ended yet");
    }
    const uint32_t ssrc = NextRandomId();
    // Talks in a group, a temporary group or a video call carry the group flag.
    const bool to_group = phase == CallPhase::Group || phase == CallPhase::Temporary;
    outgoing_ssrc_ = StartTalking(ssrc, UserId(), PeerId(), to_group ? 1 : 0);
    if (outgoing_ssrc_ == 0) {
      TellTalkFailed(L"The talk could not start: the sound card or the talk channel is not available.");
    }
    return 1;
  }
  // The page shows the dispatcher as not talking, except while the talk
  // that refused this press goes on.
  if (refusal != LanguageMessage::InSpeaking) CallTalkStatusScript(UserId(), 0);
  ShowLanguageMessage(static_cast<int>(refusal));
  return 0;
}

void CPelmoraDlg::m_record_out() {
  outgoing_ssrc_ = 0;
  // Any SSRC releases the talk being sent.
  if (media_session_ != nullptr) media::StopTalk(media_session_, 0);
}

int32_t CPelmoraDlg::m_canSpeak() { return (call_.member_answered || call_.partner_answered) ? 1 : 0; }

// --- The server's answers -----------------------------------------------------------

void CPelmoraDlg::TakeArrivedAnswers() {
  for (const ServerAnswer& answer : inbound_answers_.Take()) {
    const int64_t now = ui::NowMs();
    const BookFacts facts = answer_book_.Facts(answer, call_.id, now);
    const AnswerDecision decision = JudgeAnswer(AwaitedOf(call_), facts, answer);
    answer_book_.Booked(answer, decision.verdict, call_.id, now, call_.answered);
    const char* kind = AnswerKindName(answer.kind);
    switch (decision.verdict) {
      case AnswerVerdict::Take:
        OnAnswerTaken(answer, decision.in_doubt);
        break;
      case AnswerVerdict::CloseAbandoned:
        // Ended before the server answered, or set up twice: the group it set up is closed now.
        sys::Log(sys::LogLevel::Info, "console", "closing the %s %u: no current call is on it", kind, answer.group);
        SendEnd({EndKind::GroupClose, answer.group}, UserId(), 0);
        break;
      case AnswerVerdict::Ignore:
        // A slow server, a repeated datagram, or a call the page gave up
        // before its answer came: the answer must not reopen a call that is gone.
        sys::Log(sys::LogLevel::Debug, "console", "the answer to a %s request is ignored: it is not call %llu's (%s)",
                 kind, static_cast<unsigned long long>(call_.id), CallPhaseName(call_.kind));
        break;
    }
  }
}

void CPelmoraDlg::OnAnswerTaken(const ServerAnswer& answer, bool in_doubt) {
  CallState next = call_;
  if (next.answered) {
    sys::Log(sys::LogLevel::Info, "console", "call %llu: a later answer replaces one that may be an earlier call's",
             static_cast<unsigned long long>(next.id));
    // The group replaced was set up for the earlier call: it is closed.
    if (answer.kind == AnswerKind::GroupCall && next.partner != 0 && next.partner != answer.group) {
      SendEnd({EndKind::GroupClose, next.partner}, UserId(), 0);
    }
  }
  if (next.progress == CallProgress::Rejoining) {
    sys::Log(sys::LogLevel::Info, "console", "back in group %u: the server answered its join", answer.group);
  }
  next.answered = true;
  next.media = answer.Media();
  next.answer_in_doubt = in_doubt;
  next.answer_servers.push_back(answer.Media());
  next.progress = CallProgress::Current;
  std::wstring dir;
  switch (answer.kind) {
    case AnswerKind::GroupJoin:
      KillCallTimer(kTimerGroupRejoin);
      break;
    case AnswerKind::SingleCall:
      dir = GetUserDirectory(UserId(), kDirP2p);
      break;
    case AnswerKind::GroupCall:
      next.partner = answer.group;
      StopEndResends({StartKind::GroupCallAnswered, answer.group, {}});
      dir = GetUserDirectory(UserId(), kDirTempCall);
      break;
  }
  SetCall(std::move(next));
  // An answer without a media server sets nothing up (the recall prompt
  // follows), and ends the media of an answer it replaces.
  if (!StartMediaSession(UserId(), answer.ip, answer.port, dir) && answer.port != 0) {
    sys::Log(sys::LogLevel::Warning, "console", "the media session of call %llu could not be opened",
             static_cast<unsigned long long>(call_.id));
  }
}

// --- What the partner, the members and the media link say ---------------------------------

void CPelmoraDlg::OnIncomingCall(uint32_t caller, uint32_t ip, uint32_t port, uint64_t arrived_under) {
  // Judged now, not when the push came: the page may have opened a video
  // call, or a caller's call may have been taken, since.
  const bool busy = wall_state_.load() == WallState::Open || call_.incoming;
  if (busy || !MediaServer{ip, port}.Usable()) {
    if (busy) {
      sys::Log(sys::LogLevel::Info, "console", "incoming call from %u refused: the console is busy", caller);
    } else {
      sys::Log(sys::LogLevel::Warning, "signalling", "incoming call from %u without media server refused", caller);
    }
    proto::SendCalledUserActionReq(caller, UserId(), proto::kCallRefuse);
    return;
  }
  EndCurrentCall();
  StopEndResends({StartKind::IncomingCall, caller, {}});
  const bool again = ip == last_incoming_ip_ && port == last_incoming_port_;
  CallState call = NewCall(CallPhase::Single);
  call.incoming = true;
  call.arrived_under = arrived_under;
  call.partner = caller;
  call.answered = true;
  call.media = {ip, port};
  // A call from the media server of the last one taken is taken without
  // telling the page again.
  call.partner_answered = !again;
  call.member_answered = !again;
  SetCall(std::move(call));
  proto::SendCalledUserActionReq(caller, UserId(), proto::kCallAccept);
  StartMediaSession(UserId(), ip, port, L"");
  if (!again) {
    PostMessage(post::WM_PEER_TO_PC, static_cast<intptr_t>(caller), 0);
    CallTypeGlobal.store(kCallSingle);
  }
  last_incoming_ip_ = ip;
  last_incoming_port_ = port;
}

void CPelmoraDlg::OnPeerStatus(uint32_t uin, int32_t status, uint64_t call) {
  // A status that came during an earlier call is that call's, whoever it
  // names: a hang-up and a new call to the same member leave it behind.
  if (!CameDuring(call_, call)) {
    sys::Log(sys::LogLevel::Debug, "console", "status %d of member %u ignored: it came during call %llu, not call %llu",
             status, uin, static_cast<unsigned long long>(call), static_cast<unsigned long long>(call_.id));
    return;
  }
  if (!call_.Is(CallPhase::Single) || call_.progress == CallProgress::EndedByPartner) {
    // Late, repeated, or meant for a call already hung up: a partner's
    // "answered" now would let the talk key and m_canSpeak act on a call
    // that is gone.
    sys::Log(sys::LogLevel::Debug, "console", "partner status %d ignored: no single call in progress (%s)", status,
             CallPhaseName(call_.kind));
    return;
  }
  const uint32_t peer = call_.partner;
  if (uin != peer) {
    // Another member (a former partner's late status, or one who ended a
    // call elsewhere): the call with the partner goes on as it was.
    sys::Log(sys::LogLevel::Debug, "console", "status %d of member %u ignored: the call's partner is %u", status, uin,
             peer);
    return;
  }
  if (status == kPartnerAnswered) {
    CallState next = call_;
    next.partner_answered = true;
    SetCall(std::move(next));
    PostMessage(post::WM_TALK_STATUS, static_cast<intptr_t>(peer), kPartnerAnswered);
    return;
  }
  if (!PartnerStatusEndsTheCall(status)) return;
  CutTalk("the partner ended the call");
  HangUp(UserId());
  // Single call again after the hang-up left none, on purpose: the talk
  // key then says the call failed or was refused, not that the console is
  // offline. It is no call of the partner's any more: a new number.
  CallState ended = NewCall(CallPhase::Single);
  ended.partner = peer;
  ended.progress = CallProgress::EndedByPartner;
  SetCall(std::move(ended));
  PostMessage(post::WM_TALK_STATUS, static_cast<intptr_t>(peer), PartnerEndShownToPage(status));
}

void CPelmoraDlg::QueuePartnerStatus(uint32_t uin, int32_t status) {
  if (partner_statuses_.Add(uin, status, call_number_.load())) RunOnUi([this] { ActOnPartnerStatuses(); });
}

void CPelmoraDlg::QueueIncomingCall(uint32_t caller, uint32_t ip, uint32_t port) {
  const uint64_t arrived_under = call_number_.load();
  // Statuses after the push are acted on after the call is judged.
  partner_statuses_.Seal();
  RunOnUi([this, caller, ip, port, arrived_under] { OnIncomingCall(caller, ip, port, arrived_under); });
}

void CPelmoraDlg::QueueGroupStatuses(std::vector<proto::GroupMemberStatus> statuses) {
  if (statuses.empty()) return;
  RunOnUi([this, statuses = std::move(statuses)] { OnGroupStatuses(statuses); });
}

void CPelmoraDlg::QueueLinkLost(const media::MediaLink& link) {
  RunOnUi([this, link] { OnLinkLost(link); });
}

void CPelmoraDlg::ActOnPartnerStatuses() {
  const PartnerStatusQueue::Batch batch = partner_statuses_.Take();
  for (const proto::MemberStatus& member : batch.statuses) OnPeerStatus(member.uin, member.status, batch.call);
  AcknowledgePartnerPushes(batch.pushes);
}

void CPelmoraDlg::AcknowledgePartnerPushes(uint32_t pushes) {
  const uint32_t user = UserId();
  for (uint32_t i = 0; i < pushes; ++i) proto::SendNotifyUserStatusRep(user, 0, 0);
}

void CPelmoraDlg::OnGroupStatuses(const std::vector<proto::GroupMemberStatus>& statuses) {
  // The group of the current call, or of the last one once it ended: the
  // page still shows that group's members.
  const uint32_t group = call_.partner;
  const std::vector<proto::MemberStatus> members = proto::MembersOfGroup(statuses, group);
  if (members.empty()) return;
  // A video call's members are shown on its wall.
  const post::WindowId wall = video_wall_window_.load();
  const post::WindowId target = call_.IsVideo() && wall != 0 ? wall : Id();
  workers_->PaceGroupStatus(target, members, group, call_.id);
}

void CPelmoraDlg::OnGroupMembersAnswered(uint32_t group, uint64_t call) {
  const bool its_group = call_.Is(CallPhase::Group) || call_.Is(CallPhase::Temporary);
  if (!its_group || call_.id != call || call_.partner != group || group == 0) {
    sys::Log(sys::LogLevel::Debug, "console", "a member's answer in group %u ignored: the current call is a %s with %u",
             group, CallPhaseName(call_.kind), call_.partner);
    return;
  }
  CallState next = call_;
  next.member_answered = true;
  SetCall(std::move(next));
}

void CPelmoraDlg::OnLinkLost(const media::MediaLink& link) {
  // Only the current session's link is the call's: the wall's stream
  // outlives its call, and a session that is gone has nothing to lose.
  if (link.kind != media::LinkKind::Session || media_session_ == nullptr || link.key != session_key_) {
    sys::Log(sys::LogLevel::Info, "console", "a lost media link (%s %d) ignored: it is not the current session's",
             link.kind == media::LinkKind::Session ? "session" : "video stream", link.key);
    return;
  }
  // Only a group is joined again: a single or temporary group call ends as
  // the page or the partner ends it.
  if (call_.Is(CallPhase::Group)) RejoinGroup("its media link was lost");
}

void CPelmoraDlg::OnNewSession() {
  if (call_.Is(CallPhase::Group)) RejoinGroup("the PTT server began a new session");
}

void CPelmoraDlg::RejoinGroup(const char* why) {
  const uint32_t group = call_.partner;
  if (call_.progress != CallProgress::Rejoining) {
    sys::Log(sys::LogLevel::Warning, "console", "out of group %u: %s; its join is sent every %u ms until answered",
             group, why, KeepAlivePeriodMs());
  }
  // The group's media goes with the group: the answer opens it again, and
  // meanwhile the talk key says the console is not in its group. No leave
  // goes out: the page still has the group joined.
  CutTalk("the console is out of its group");
  StopMediaSession();
  CallState next = call_;
  next.progress = CallProgress::Rejoining;
  next.answered = false;
  next.media = {};
  SetCall(std::move(next));
  proto::SendGroupUserActionReq(UserId(), proto::kGroupJoin, group);
  SetCallTimer(kTimerGroupRejoin, KeepAlivePeriodMs());
}

void CPelmoraDlg::OnGroupRejoinTimer() {
  if (!CallTimerIsCurrent(kTimerGroupRejoin)) return;
  if (shut_down_ || !GroupJoinAwaited()) {
    KillCallTimer(kTimerGroupRejoin);
    return;
  }
  RejoinGroup("its join was not answered");
}

// --- The recall prompts -----------------------------------------------------------------

void CPelmoraDlg::AskRecall(uint32_t timer, std::function<void(int)> act) {
  const uint64_t call = call_.id;
  for (const RecallPrompt& prompt : recall_prompts_) {
    if (prompt.call == call && prompt.timer == timer) return;  // its prompt is open
  }
  // The box is ended when its call ends (CloseMootPrompts), whatever boxes
  // are open then.
  const auto prompt = recall_prompts_.insert(recall_prompts_.end(), RecallPrompt{call, timer, 0});
  const std::wstring text = LanguageTexts::Lookup(LanguageMessage::RecallPrompt, language_);
  ui::ShowMessageBox(0, text, std::nullopt, ui::MB_OKCANCEL, 0x0409,
                     BoxAnswer([this, call, timer, act = std::move(act)](int answer) {
                       OnRecallAnswered(call, timer, answer, act);
                     }),
                     &prompt->box);
}

void CPelmoraDlg::OnRecallAnswered(uint64_t call, uint32_t timer, int answer, const std::function<void(int)>& act) {
  std::erase_if(recall_prompts_,
                [call, timer](const RecallPrompt& prompt) { return prompt.call == call && prompt.timer == timer; });
  if (call_.id != call || !RecallWanted(timer)) {
    // The call it asked about ended, was replaced or was answered while it was open.
    sys::Log(sys::LogLevel::Info, "console", "the recall prompt of call %llu asks nothing any more",
             static_cast<unsigned long long>(call));
    return;
  }
  act(answer);
}

void CPelmoraDlg::OnSingleRecallTimer() {
  if (!CallTimerIsCurrent(kTimerSingleRetry)) return;
  // A call the server set up goes on; one without a media server is offered again.
  if (!RecallWanted(kTimerSingleRetry)) return;
  const uint32_t callee = call_.partner;
  AskRecall(kTimerSingleRetry, [this, callee](int answer) {
    if (answer == ui::IDOK) {
      PlaceSingleCall(UserId(), callee);
    } else {
      KillCallTimer(kTimerSingleRetry);
    }
  });
}

void CPelmoraDlg::OnGroupRecallTimer() {
  if (!CallTimerIsCurrent(kTimerTempRetry)) return;
  if (!RecallWanted(kTimerTempRetry)) return;
  const bool video = call_.video;
  const std::wstring members = call_.member_list;
  AskRecall(kTimerTempRetry, [this, video, members](int answer) {
    KillCallTimer(kTimerTempRetry);
    const bool again = answer == ui::IDOK;
    // A video call is a temporary group call with a wall.
    if (video) {
      AnswerVideoRecall(again);
    } else if (again) {
      PlaceGroupCall(UserId(), members);
    }
  });
}

// --- The talkers --------------------------------------------------------------------------

void CPelmoraDlg::OnTalkerReported(int32_t status, uint32_t ssrc, uint32_t talker, post::WindowId window) {
  if (status != post::kTalkerTalking) {
    media::TalkerSsrc.store(0);
    return;
  }
  if (media_session_ == nullptr) {
    // The call ended after the talker was shown talking: no talk of it
    // follows to tell that it stopped.
    post::PostTo(window, post::WM_TALK_STATUS, static_cast<intptr_t>(talker), post::kTalkerStopped);
    return;
  }
  if (!call_.media_heard) {
    // Only the session's media server names talkers: the answer that named
    // it is the call's own.
    CallState next = call_;
    next.media_heard = true;
    SetCall(std::move(next));
  }
  std::string called;
  {
    std::lock_guard<std::mutex> lock(text_mu_);
    called = called_party_;
  }
  // The talker as reported with this SSRC: by now another may have spoken.
  if (media::CreateListen(media_session_, ssrc, talker, called) != 0) media::ConfirmListen(media_session_, ssrc);
}

}  // namespace pelmora
