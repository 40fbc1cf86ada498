// The main dialog's group and call control, its media session, and the work
// the receive thread hands over when the server answers or pushes a call.
// All of it runs on the UI thread.
#include <chrono>
#include <cstdio>

#include "media/engine_talk.h"
#include "media/media_engine.h"
#include "media/shell_hooks.h"
#include "pelmora/call_codes.h"
#include "pelmora/console_settings.h"
#include "pelmora/language_texts.h"
#include "pelmora/pelmoradlg.h"
#include "pelmora/shell_support.h"
#include "pelmora/shell_workers.h"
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
  if (outgoing_ssrc_ != 0) {
    media::StopTalk(media_session_, outgoing_ssrc_);
    m_record_out();
  }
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

// --- Shared steps -------------------------------------------------------------------

bool CPelmoraDlg::RefusedForConference() {
  if (VideoWallState() != WallState::Open || page_state_ != kPageStateVideoConference) return false;
  ShowLanguageMessage(static_cast<int>(LanguageMessage::VideoConferenceBusy));
  return true;
}

void CPelmoraDlg::StopRecordingPlayback() {
  if (playing_id_ != 0) m_broad_play_stop(L"");
}

void CPelmoraDlg::KillRetryTimers() {
  if (!IsCreated()) return;
  KillTimer(kTimerSingleRetry);
  KillTimer(kTimerTempRetry);
}

void CPelmoraDlg::WaitForAnswer() {
  if (media_port_.load() != 0) return;
  // Answers to earlier requests may come first; each wakes the wait and is
  // judged, and only the answer taken for the call being placed ends it.
  const auto deadline = std::chrono::steady_clock::now() + CurrentConsoleSettings().answer_wait;
  for (;;) {
    TakeArrivedAnswers();
    if (call_progress_ != CallProgress::Placing) return;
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

// --- Page methods: calls ------------------------------------------------------------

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
  media_port_.store(0);
  answer_event_->Wait(std::chrono::milliseconds(0));  // an earlier answer's signal
  // The join is placed before it is sent: its answer may come during the wait.
  peer_id_.store(static_cast<uint32_t>(groups.front()));
  SetCallPhase(CallPhase::Group, CallProgress::Placing);
  if (proto::SendGroupUserActionReq(static_cast<uint32_t>(user_id), proto::kGroupJoin,
                                    static_cast<uint32_t>(groups.front())) != 0) {
    SetCallPhase(CallPhase::NoCall);
    return false;  // not signed in to the PTT server yet: nothing was sent
  }
  WaitForAnswer();
  {
    std::lock_guard<std::mutex> lock(text_mu_);
    group_list_ = group_list;
    called_party_.clear();
  }
  CallTypeGlobal.store(kCallGroup);
  // A join the server does not answer is sent again (OnGroupRejoinTimer).
  SetTimer(kTimerGroupRejoin, KeepAlivePeriodMs());
  return !link_error_.load();
}

void CPelmoraDlg::m_group_out(int32_t user_id) {
  if (Phase() != CallPhase::Group) {
    // No group to leave: a single or temporary group call goes on until its
    // own hang-up or close, and no leave names its partner.
    sys::Log(sys::LogLevel::Debug, "console", "leave ignored: no group joined (%s)", CallPhaseName(Phase()));
    return;
  }
  KillRetryTimers();
  StopRecordingPlayback();
  proto::SendGroupUserActionReq(static_cast<uint32_t>(user_id), proto::kGroupLeave, PeerId());
  StopMediaSession();
  group_joined_ = false;
  SetCallPhase(CallPhase::NoCall);
}

int32_t CPelmoraDlg::m_temp_group_call(int32_t user_id, const std::wstring& member_list) {
  if (RefusedForConference()) return 0;
  if (member_list.size() > kMaxMemberListChars) {
    ShowMessage(L"The member list is too long for one call request (at most 1023 characters).");
    return 0;
  }
  KillRetryTimers();
  call_set_up_ = false;
  group_answered_ = false;
  peer_answered_ = false;
  EndCurrentCall();
  const std::string members = sys::WideToUtf8(member_list);
  SetCallPhase(CallPhase::Temporary, CallProgress::Placing);
  CallTypeGlobal.store(kCallTemporary);
  {
    std::lock_guard<std::mutex> lock(text_mu_);
    called_party_ = std::to_string(user_id) + ";" + members;
  }
  answer_event_->Wait(std::chrono::milliseconds(0));
  proto::SendCallGroupUserReq(proto::kTemporaryGroupCall, static_cast<uint32_t>(user_id), members);
  WaitForAnswer();
  temp_group_members_ = member_list;
  SetTimer(kTimerTempRetry, 33000);
  return 1;
}

int32_t CPelmoraDlg::m_temp_group_close(int32_t user_id) {
  const bool placing = Phase() == CallPhase::Temporary && call_progress_ == CallProgress::Placing;
  KillRetryTimers();
  call_set_up_ = false;
  group_answered_ = false;
  StopRecordingPlayback();
  if (placing) {
    // The group's id comes with the answer: the close goes out then.
    answer_book_.GroupCallAbandoned(RequestedMembers());
  } else {
    proto::SendUserCloseGroupCallReq(static_cast<uint32_t>(user_id), PeerId());
  }
  StopMediaSession();
  SetCallPhase(CallPhase::NoCall);
  video_call_active_.store(false);
  media::VideoCallFlag.store(false);
  video_list_split_ = 0;
  return 1;
}

void CPelmoraDlg::m_record_inone(int32_t user_id, int32_t callee_id) {
  if (RefusedForConference()) return;
  if (peer_answered_) return;
  group_answered_ = false;
  EndCurrentCall();
  call_set_up_ = false;
  outgoing_ssrc_ = 0;
  media::TalkerSsrc.store(0);
  media_port_.store(0);
  answer_event_->Wait(std::chrono::milliseconds(0));
  // The call is placed before its request is sent: the answer may come during the wait.
  peer_id_.store(static_cast<uint32_t>(callee_id));
  CallTypeGlobal.store(kCallSingle);
  SetCallPhase(CallPhase::Single, CallProgress::Placing);
  answer_book_.SingleCallRequested();
  proto::SendCallUserReq(static_cast<uint32_t>(user_id), static_cast<uint32_t>(callee_id));
  WaitForAnswer();
  KillRetryTimers();
  {
    std::lock_guard<std::mutex> lock(text_mu_);
    called_party_ = std::to_string(callee_id);
  }
  SetTimer(kTimerSingleRetry, 10000);
}

void CPelmoraDlg::m_hang(int32_t user_id, int32_t peer_id) {
  StopRecordingPlayback();
  KillRetryTimers();
  proto::SendUserCloseCallReq(static_cast<uint32_t>(user_id), static_cast<uint32_t>(peer_id));
  peer_answered_ = false;
  call_set_up_ = false;
  StopMediaSession();
  SetCallPhase(CallPhase::NoCall);
  IncomingCallActive.store(false);
  // The next incoming call from the same media server is a new call.
  last_incoming_ip_ = 0;
  last_incoming_port_ = 0;
}

int32_t CPelmoraDlg::m_record_insome() {
  const CallPhase phase = Phase();
  LanguageMessage refusal;
  if (phase == CallPhase::Single && !peer_answered_) {
    refusal = LanguageMessage::CallFailedOrRejected;
  } else if (phase == CallPhase::Group && !group_joined_) {
    refusal = LanguageMessage::GroupEntryFailed;
  } else if (phase == CallPhase::Temporary && !group_answered_) {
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

int32_t CPelmoraDlg::m_canSpeak() { return (group_answered_ || peer_answered_) ? 1 : 0; }

// --- Work handed over by the workers ------------------------------------------------

std::string CPelmoraDlg::RequestedMembers() const {
  // Both group call requests name the called party as "own id;members".
  std::lock_guard<std::mutex> lock(text_mu_);
  const size_t own_id_end = called_party_.find(';');
  return own_id_end == std::string::npos ? std::string() : called_party_.substr(own_id_end + 1);
}

AnswerSnapshot CPelmoraDlg::AwaitedAnswers() const {
  AnswerSnapshot snapshot;
  if (AnswerAwaited()) {
    switch (Phase()) {
      case CallPhase::Group:
        snapshot.placing = AnswerKind::GroupJoin;
        snapshot.group = PeerId();
        break;
      case CallPhase::Single:
        snapshot.placing = AnswerKind::SingleCall;
        break;
      case CallPhase::Temporary:
        snapshot.placing = AnswerKind::GroupCall;
        snapshot.members = RequestedMembers();
        break;
      case CallPhase::NoCall:
        break;
    }
  }
  answer_book_.Fill(snapshot);
  return snapshot;
}

void CPelmoraDlg::TakeArrivedAnswers() {
  for (const ServerAnswer& answer : inbound_answers_.Take()) {
    const AnswerVerdict verdict = JudgeAnswer(AwaitedAnswers(), answer);
    answer_book_.Booked(answer, verdict);
    const char* kind = AnswerKindName(answer.kind);
    switch (verdict) {
      case AnswerVerdict::Take:
        media_ip_.store(answer.ip);
        media_port_.store(answer.port);
        if (answer.kind == AnswerKind::GroupJoin) OnGroupAnswer(answer.group, answer.ip, answer.port);
        if (answer.kind == AnswerKind::SingleCall) OnCallAnswer(answer.ip, answer.port);
        if (answer.kind == AnswerKind::GroupCall) OnTempGroupAnswer(answer.group, answer.ip, answer.port);
        break;
      case AnswerVerdict::CloseAbandoned:
        // Ended before the server answered: the group it set up is closed now.
        sys::Log(sys::LogLevel::Info, "console", "closing the %s %u, ended before its answer came", kind,
                 answer.group);
        proto::SendUserCloseGroupCallReq(UserId(), answer.group);
        break;
      case AnswerVerdict::Ignore:
        // A slow server, a repeated datagram, or a call the page gave up
        // before its answer came: the answer must not reopen a call that is gone.
        sys::Log(sys::LogLevel::Debug, "console",
                 "the answer to a %s request is ignored: it is not for the call being placed (%s)", kind,
                 CallPhaseName(Phase()));
        break;
    }
  }
}

bool CPelmoraDlg::AnswerAwaited() const {
  return call_progress_ == CallProgress::Placing || call_progress_ == CallProgress::Rejoining;
}

bool CPelmoraDlg::GroupJoinAwaited() const { return Phase() == CallPhase::Group && AnswerAwaited(); }

void CPelmoraDlg::OnGroupAnswer(uint32_t group_id, uint32_t ip, uint32_t port) {
  if (call_progress_ == CallProgress::Rejoining) {
    sys::Log(sys::LogLevel::Info, "console", "back in group %u: the server answered its join", group_id);
  }
  KillTimer(kTimerGroupRejoin);
  SetCallPhase(CallPhase::Group);
  if (StartMediaSession(UserId(), ip, port, L"")) group_joined_ = true;
}

void CPelmoraDlg::OnCallAnswer(uint32_t ip, uint32_t port) {
  SetCallPhase(CallPhase::Single);
  // An answer without a media server sets nothing up; the recall prompt follows.
  if (port == 0) return;
  call_set_up_ = true;
  StartMediaSession(UserId(), ip, port, GetUserDirectory(UserId(), kDirP2p));
}

void CPelmoraDlg::OnTempGroupAnswer(uint32_t group_id, uint32_t ip, uint32_t port) {
  SetCallPhase(CallPhase::Temporary);
  peer_id_.store(group_id);
  if (port == 0) return;
  call_set_up_ = true;
  StartMediaSession(UserId(), ip, port, GetUserDirectory(UserId(), kDirTempCall));
}

void CPelmoraDlg::OnIncomingCall(uint32_t caller, uint32_t ip, uint32_t port) {
  EndCurrentCall();
  // Ending a single call clears the incoming-call word; this call is taken.
  IncomingCallActive.store(true);
  media_ip_.store(ip);
  media_port_.store(port);
  peer_id_.store(caller);
  proto::SendCalledUserActionReq(caller, UserId(), proto::kCallAccept);
  StartMediaSession(UserId(), ip, port, L"");
  if (ip != last_incoming_ip_ || port != last_incoming_port_) {
    PostMessage(post::WM_PEER_TO_PC, static_cast<intptr_t>(caller), 0);
    group_answered_ = true;
    peer_answered_ = true;
    CallTypeGlobal.store(kCallSingle);
    SetCallPhase(CallPhase::Single);
  }
  last_incoming_ip_ = ip;
  last_incoming_port_ = port;
}

void CPelmoraDlg::OnPeerStatus(uint32_t uin, int32_t status) {
  const uint32_t peer = PeerId();
  if (Phase() != CallPhase::Single || call_progress_ == CallProgress::EndedByPartner) {
    // Late, repeated, or meant for a call already hung up: a partner's
    // "answered" now would let the talk key and m_canSpeak act on a call
    // that is gone.
    sys::Log(sys::LogLevel::Debug, "console", "partner status %d ignored: no single call in progress (%s)", status,
             CallPhaseName(Phase()));
    return;
  }
  if (uin != peer) {
    // Another member (a former partner's late status, or one who ended a
    // call elsewhere): the call with the partner goes on as it was.
    sys::Log(sys::LogLevel::Debug, "console", "status %d of member %u ignored: the call's partner is %u", status, uin,
             peer);
    return;
  }
  switch (status) {
    case kPartnerAnswered:
      peer_answered_ = true;
      PostMessage(post::WM_TALK_STATUS, static_cast<intptr_t>(peer), kPartnerAnswered);
      break;
    default:
      if (!PartnerStatusEndsTheCall(status)) break;
      // The hang-up forgets the partner's answer and the taken incoming call.
      m_hang(static_cast<int32_t>(UserId()), static_cast<int32_t>(peer));
      // Single call again after the hang-up left none, on purpose: the talk
      // key then says the call failed or was refused, not that the console is offline.
      SetCallPhase(CallPhase::Single, CallProgress::EndedByPartner);
      PostMessage(post::WM_TALK_STATUS, static_cast<intptr_t>(peer), PartnerEndShownToPage(status));
      break;
  }
}

void CPelmoraDlg::QueuePartnerStatus(uint32_t uin, int32_t status) {
  if (partner_statuses_.Add(uin, status)) RunOnUi([this] { ActOnPartnerStatuses(); });
}

void CPelmoraDlg::ActOnPartnerStatuses() {
  const PartnerStatusQueue::Batch batch = partner_statuses_.Take();
  for (const proto::MemberStatus& member : batch.statuses) OnPeerStatus(member.uin, member.status);
  AcknowledgePartnerPushes(batch.pushes);
}

void CPelmoraDlg::AcknowledgePartnerPushes(uint32_t pushes) {
  const uint32_t user = UserId();
  for (uint32_t i = 0; i < pushes; ++i) proto::SendNotifyUserStatusRep(user, 0, 0);
}

void CPelmoraDlg::OnGroupMembersAnswered() { group_answered_ = true; }

void CPelmoraDlg::OnLinkLost() {
  // Only a group is joined again: a single or temporary group call ends as
  // the page or the partner ends it.
  if (Phase() == CallPhase::Group) RejoinGroup("its media link was lost");
}

void CPelmoraDlg::OnNewSession() {
  if (Phase() == CallPhase::Group) RejoinGroup("the PTT server began a new session");
}

void CPelmoraDlg::RejoinGroup(const char* why) {
  const uint32_t group = PeerId();
  if (call_progress_ != CallProgress::Rejoining) {
    sys::Log(sys::LogLevel::Warning, "console", "out of group %u: %s; its join is sent every %u ms until answered",
             group, why, KeepAlivePeriodMs());
  }
  SetCallPhase(CallPhase::Group, CallProgress::Rejoining);
  // The group's media goes with the group: the answer opens it again, and
  // meanwhile the talk key says the console is not in its group. No leave
  // goes out: the page still has the group joined.
  StopMediaSession();
  group_joined_ = false;
  proto::SendGroupUserActionReq(UserId(), proto::kGroupJoin, group);
  SetTimer(kTimerGroupRejoin, KeepAlivePeriodMs());
}

void CPelmoraDlg::OnGroupRejoinTimer() {
  if (shut_down_ || !GroupJoinAwaited()) {
    KillTimer(kTimerGroupRejoin);
    return;
  }
  RejoinGroup("its join was not answered");
}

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
  std::string called;
  {
    std::lock_guard<std::mutex> lock(text_mu_);
    called = called_party_;
  }
  // The talker as reported with this SSRC: by now another may have spoken.
  if (media::CreateListen(media_session_, ssrc, talker, called) != 0) media::ConfirmListen(media_session_, ssrc);
}

}  // namespace pelmora
