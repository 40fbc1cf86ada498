#include "pelmora/receive_loop.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "pelmora/answer_match.h"
#include "pelmora/pelmoradlg.h"
#include "pelmora/console_settings.h"
#include "pelmora/shell_support.h"
#include "pelmora/shell_workers.h"
#include "platform/post/poster.h"
#include "platform/post/window_messages.h"
#include "platform/sys/log.h"
#include "proto/byte_buffer.h"
#include "proto/call_signalling.h"
#include "proto/protocal_msg.pb.h"
#include "proto/ptt_header.h"
#include "proto/push_signalling.h"
#include "proto/signalling_client.h"

namespace pelmora {

namespace {

// Commands of the PTT server the console acts on.
enum : uint32_t {
  kPingReply = 18,
  kGroupActionReply = 21,
  kPushUserStatus = 625,
  kCallUserReply = 1025,
  kIncomingCall = 1026,
  kPeerStatus = 1030,
  kHangUpReply = 1041,
  kUserVideoReply = 1684,
  kPushVideoStatus = 1685,
  kPushVideoStatusReply = 1686,
  kUserVideoAction = 1687,
  kCallGroupReply = 1857,
  kGroupStatusPush = 1862,
  kGroupCallCloseReply = 1873,
  kSosAlarm = 2082,
};

}  // namespace

void ReceiveLoop::Run() {
  proto::CurrentSessionKey.store(0);
  proto::SendPing(dialog_.UserId());
  const ConsoleSettings& settings = CurrentConsoleSettings();
  proto::ByteBuffer in;
  while (!workers_.Stopping()) {
    RebuildDirectoriesIfNeeded();
    in.Clear();
    switch (proto::ReceiveFromPttServer(settings.receive_wait, in, workers_.WakeFd())) {
      case proto::PttReceiveResult::kDatagram:
        HandleDatagram(std::string_view(reinterpret_cast<const char*>(in.Data()), in.Size()));
        break;
      case proto::PttReceiveResult::kReceiveError:
        dialog_.link_error_.store(true);
        break;
      case proto::PttReceiveResult::kWaitError: {
        // A socket that cannot be waited on (closed or never opened) would
        // make every round fail at once: pause instead of spinning, and stay
        // wakeable for the stop.
        workers_.WaitForStop(settings.wait_error_pause);
        break;
      }
      case proto::PttReceiveResult::kTimeout:
      case proto::PttReceiveResult::kWoken:
        break;
    }
  }
}

void ReceiveLoop::RebuildDirectoriesIfNeeded() {
  const uint32_t user = dialog_.UserId();
  if (user == directories_user_) return;
  GetUserDirectory(user, kDirP2p);
  GetUserDirectory(user, kDirTempCall);
  directories_user_ = user;
}

bool ReceiveLoop::HandleDatagram(std::string_view datagram) {
  if (datagram.size() < proto::kPttHeaderSize) return false;
  proto::ByteBuffer in;
  in.Append(datagram.data(), static_cast<uint32_t>(datagram.size()));
  proto::PttHeader header;
  if (!header.Parse(in)) return false;
  dialog_.link_error_.store(false);
  const std::string_view body(reinterpret_cast<const char*>(in.ReadPtr()), in.Readable());
  OnCommand(header.Command, body);
  return true;
}

void ReceiveLoop::OnCommand(uint32_t command, std::string_view body) {
  CPelmoraDlg& dlg = dialog_;
  const uint32_t user = dlg.UserId();
  switch (command) {
    case kPingReply: {
      const int32_t key = proto::CurrentSessionKey.load();
      if (proto::ParsePingResponse(body) == -4) dlg.PostLoggedElsewhere();
      dlg.link_error_.store(false);
      // Another key: the server began a new session (it restarted) and
      // knows the console's group no more. The first key of the connection
      // is no new session: a join sent before it came was answered as usual.
      const int32_t new_key = proto::CurrentSessionKey.load();
      if (key != 0 && new_key != 0 && new_key != key) dlg.RunOnUi([&dlg] { dlg.OnNewSession(); });
      break;
    }
    case kGroupActionReply: {
      ServerAnswer answer;
      answer.kind = AnswerKind::GroupJoin;
      const uint32_t cmd = proto::ParseGroupUserActionRep(body, answer.group, answer.ip, answer.port);
      // A leave's answer ends the leave's resends, whatever else it names:
      // it never sets up a join.
      if (cmd == proto::kGroupLeave) {
        OnEndAnswer({EndKind::Leave, answer.group});
        break;
      }
      // A join refused names no media server: the join is sent again at the keep-alive's pace.
      if (cmd == proto::kGroupJoin && answer.port != 0) dlg.QueueAnswer(std::move(answer));
      break;
    }
    case kPushUserStatus: {
      ptt::PushUserStatusReq push;
      push.ParsePartialFromArray(body.data(), static_cast<int>(body.size()));
      proto::HandlePushUserStatusReq(push, dlg.PeerId());
      break;
    }
    case kCallUserReply: {
      // Every answer counts, with or without a media server: the order of
      // the answers tells which request each one answers.
      ServerAnswer answer;
      answer.kind = AnswerKind::SingleCall;
      proto::ParseCallUserRep(body, answer.ip, answer.port);
      dlg.QueueAnswer(std::move(answer));
      break;
    }
    case kIncomingCall:
      OnIncomingCall(body);
      break;
    case kPeerStatus: {
      // Acknowledged by the UI thread once acted on: the server must not
      // hear the acknowledgement before the hang-up the status calls for.
      uint32_t member = 0;
      const int status = proto::ParseNotifyUserStatusReq(body, member);
      dlg.QueuePartnerStatus(member, status);
      break;
    }
    case kUserVideoReply:
    case kPushVideoStatusReply:
      proto::SendUserVedioRep(0, user, dlg.PeerId());
      break;
    case kPushVideoStatus:
      proto::SendPushVedioStatuReq(proto::kPushVedioStatuUin, proto::kPushVedioStatuStatus);
      break;
    case kUserVideoAction: {
      uint32_t a = 0, b = 0, c = 0;
      proto::ParsePushVedioStatuReq(body, a, b, c);
      break;
    }
    case kCallGroupReply: {
      ServerAnswer answer;
      answer.kind = AnswerKind::GroupCall;
      proto::ParseCallGroupUserRep(body, answer.group, answer.ip, answer.port, answer.calleds);
      dlg.QueueAnswer(std::move(answer));
      break;
    }
    case kHangUpReply:
      if (proto::ParseUserCloseCallRep(body)) OnEndAnswer({EndKind::HangUp, 0});
      break;
    case kGroupCallCloseReply: {
      uint32_t group = 0;
      if (proto::ParseUserCloseGroupCallRep(body, group)) OnEndAnswer({EndKind::GroupClose, group});
      break;
    }
    case kGroupStatusPush:
      OnGroupStatus(body);
      break;
    case kSosAlarm:
      OnSos(body);
      break;
    default:
      break;  // not for the console
  }
}

void ReceiveLoop::OnEndAnswer(EndAnswer answer) {
  CPelmoraDlg& dlg = dialog_;
  dlg.RunOnUi([&dlg, answer] { dlg.OnEndAnswered(answer); });
}

void ReceiveLoop::OnIncomingCall(std::string_view body) {
  // Parsed first, into values of its own. A call that names no caller has
  // no one to answer; whether the console can take the others is the UI
  // thread's to judge, against the call current when it gets there.
  uint32_t ip = 0, port = 0, caller = 0;
  proto::ParseUserCalledNotifyReq(body, ip, port, caller);
  if (caller == 0) {
    sys::Log(sys::LogLevel::Warning, "signalling", "incoming call without caller ignored");
    return;
  }
  dialog_.QueueIncomingCall(caller, ip, port);
}

void ReceiveLoop::OnGroupStatus(std::string_view body) {
  CPelmoraDlg& dlg = dialog_;
  ptt::PushGroupUserStatusReq push;
  push.ParsePartialFromArray(body.data(), static_cast<int>(body.size()));
  proto::SendPushGroupUserStatusRep(dlg.UserId(), push.seq());
  // Each member with the group it names: the UI thread keeps the current call's.
  dlg.QueueGroupStatuses(proto::AllGroupMemberStatuses(push));
}

void ReceiveLoop::OnSos(std::string_view body) {
  CPelmoraDlg& dlg = dialog_;
  ptt::SosRecvRequest push;
  push.ParsePartialFromArray(body.data(), static_cast<int>(body.size()));
  SosRecord sos;
  sos.sender = push.senduin();
  sos.lat = push.lat();
  sos.lon = push.lon();
  sos.time = push.time();
  const intptr_t key = dlg.PostSos(sos);
  proto::SendSosRecvResponse(dlg.UserId());
  // The siren is read and started on the UI thread: no file work here.
  dlg.RaiseSiren();
  // Whether the console offers the sender's video is the UI thread's to
  // judge, against the wall as it is when it gets there.
  post::PostTo(dlg.Id(), post::WM_SOS_VIDEO_REQUEST, static_cast<intptr_t>(sos.sender), key);
}

}  // namespace pelmora
