/*
 * Runs a UDP signalling peer on its own thread. Serve waits on the socket and the wake event,
 * parses each datagram's header, records or drops the packet under mu_, runs the receive hook and
 * then Answer, which builds a protobuf reply. All settings and records live under mu_; Answer
 * takes one snapshot of them per packet, so replies are built without the lock. Replies other than
 * pings go through SendAnswer, which can lose or hold them, and every outgoing datagram passes
 * SendBytes, where the sent loss applies. Pushes go to the sender of the last recorded packet, and
 * Stop, also run by the destructor, joins the thread before closing the socket.
 */
#include "tools/sim/ptt_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/sys/udp_socket.h"
#include "proto/byte_buffer.h"
#include "proto/call_signalling.h"
#include "proto/protocal_msg.pb.h"
#include "proto/ptt_command.h"
#include "proto/ptt_header.h"
#include "proto/signalling_client.h"

namespace sim {
namespace {

using proto::PttCommand;
using proto::ToCode;

// The defaults give the success form, Ret 0 with ErrMsg "0"; only the ping reply passes other
// values.
void FillOk(ptt::BaseResponse* base, int32_t ret = 0, const std::string& text = "0") {
  base->set_ret(ret);
  base->mutable_errmsg()->set_string(text);
}

template <typename Message>
bool ParseBody(const std::string& body, Message& message) {
  // Partial parsing accepts a body that lacks required fields, and IsInitialized then rejects it,
  // so malformed and incomplete bodies both give false and the caller sends no answer.
  return message.ParsePartialFromString(body) && message.IsInitialized();
}

}  // namespace

uint32_t MediaIpValue(const std::string& dotted) {
  in_addr addr{};
  if (!sys::ParseIpv4(dotted, &addr)) return 0;
  const auto* b = reinterpret_cast<const uint8_t*>(&addr.s_addr);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

PttServer::PttServer(Options options) : options_(std::move(options)) {}

PttServer::~PttServer() { Stop(); }

bool PttServer::Start() {
  // Already running: returns true without rebinding, so the first port stays in use.
  if (thread_.joinable()) return true;
  fd_ = sys::OpenUdpSocket();
  if (fd_ < 0) return false;
  if (!sys::BindUdpSocket(fd_, options_.bind_ip, options_.port)) {
    sys::CloseSocket(fd_);
    fd_ = -1;
    return false;
  }
  // Read back from the socket so that Options port 0 reports the port the system picked.
  port_ = sys::LocalPort(fd_);
  // The console acknowledges a burst of pushes at once when its UI thread
  // comes back to them; a server's buffer takes such a burst (capped by the
  // system's limit).
  const int buffer_bytes = 4 << 20;
  // The result is not checked; if the request fails, the socket keeps its default buffer size.
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  // Reset before the thread starts, since an earlier Stop left it true and Serve would exit at
  // once.
  stop_ = false;
  // A stop signal left by an earlier run would end every wait of this one.
  wake_.Wait(std::chrono::milliseconds(0));
  // Serve uses the loss pointers from here on, so SetLoss must have been called before this line.
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void PttServer::Stop() {
  if (thread_.joinable()) {
    // stop_ is set before the wake, so Serve, returning from WaitReadable with kWoken, sees it at
    // the top of its loop instead of waiting out the 1000 ms timeout.
    stop_ = true;
    wake_.Set();
    thread_.join();
  }
  // Closed only after the join, so the serving thread never uses a closed descriptor.
  sys::CloseSocket(fd_);
  fd_ = -1;
}

void PttServer::SetSessionKey(int32_t key) {
  std::lock_guard<std::mutex> lock(mu_);
  session_key_ = key;
}
void PttServer::SetLoggedElsewhere(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  logged_elsewhere_ = on;
}
void PttServer::SetSilent(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = on;
}
void PttServer::SetUnreachable(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  unreachable_ = on;
}
std::vector<ReceivedPacket> PttServer::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}
void PttServer::LoseNextReceived(uint32_t command, size_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any remaining count rather than adding to it; a count of 0 cancels the loss for that
  // command.
  lose_received_[command] = count;
}
void PttServer::LoseNextAnswers(uint32_t answer, size_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  // Same replacement rule as LoseNextReceived, keyed by the answer's command code.
  lose_answers_[answer] = count;
}
void PttServer::Restart(int32_t key) {
  std::lock_guard<std::mutex> lock(mu_);
  // Held answers are dropped unsent and holding ends. Received, Dropped, the loss counts and the
  // media settings are kept, and Push returns false until a packet arrives again.
  session_key_ = key;
  last_client_.reset();
  hold_answers_ = false;
  held_answers_.clear();
}
void PttServer::SetGroupMedia(MediaAddress media) {
  std::lock_guard<std::mutex> lock(mu_);
  group_media_ = media;
}
void PttServer::SetCallMedia(MediaAddress media) {
  std::lock_guard<std::mutex> lock(mu_);
  call_media_ = media;
}
void PttServer::SetVideoMedia(MediaAddress media) {
  std::lock_guard<std::mutex> lock(mu_);
  video_media_ = media;
}
void PttServer::SetNextTemporaryGroupId(uint32_t gid) {
  std::lock_guard<std::mutex> lock(mu_);
  next_group_id_ = gid;
}
void PttServer::SetOnReceive(std::function<void(const ReceivedPacket&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  // Serve copies the hook under the lock for each packet, so a replacement takes effect from the
  // next packet, not the one being handled.
  on_receive_ = std::move(hook);
}

void PttServer::HoldAnswers() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_answers_ = true;
}

size_t PttServer::ReleaseAnswers() {
  // Sent under the lock: an answer made meanwhile goes out after them.
  std::lock_guard<std::mutex> lock(mu_);
  hold_answers_ = false;
  // SendTo does not take mu_, so calling it under the lock cannot deadlock; the sent loss still
  // applies to each answer.
  for (const HeldAnswer& answer : held_answers_) SendTo(answer.to, answer.command, answer.body);
  const size_t sent = held_answers_.size();
  held_answers_.clear();
  return sent;
}

size_t PttServer::ReleaseAnswersNewestFirst() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reversed in place; ReleaseAnswers then sends in vector order.
    std::reverse(held_answers_.begin(), held_answers_.end());
  }
  return ReleaseAnswers();
}

size_t PttServer::HeldAnswers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_answers_.size();
}

void PttServer::SendAnswer(const sockaddr_in& to, uint32_t command, const std::string& body) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // operator[] creates a zero entry for any command without a set count, which means no loss.
    // Loss is checked before holding, so a lost answer is never held and ReleaseAnswers does not
    // resend it.
    size_t& lose = lose_answers_[command];
    if (lose > 0) {
      --lose;
      return;
    }
    if (hold_answers_) {
      held_answers_.push_back({to, command, body});
      return;
    }
  }
  // Sent outside the lock once neither loss nor hold applies.
  SendTo(to, command, body);
}

void PttServer::Serve() {
  // 65536 bytes holds any UDP payload, so no datagram is truncated here.
  std::vector<uint8_t> buf(65536);
  while (!stop_) {
    const sys::WaitResult w = sys::WaitReadable(fd_, std::chrono::milliseconds(1000), wake_.Fd());
    // kWoken means Stop signalled, and the loop goes back to test stop_; errors and time-outs also
    // just wait again.
    if (w == sys::WaitResult::kWoken || w == sys::WaitResult::kError) continue;
    if (w != sys::WaitResult::kReadable) continue;
    size_t length = 0;
    sockaddr_in from{};
    if (sys::ReceiveDatagram(fd_, buf.data(), buf.size(), &length, &from) != sys::ReceiveStatus::kOk) continue;
    // The received loss is drawn before the header is parsed, so a datagram lost here appears
    // neither in Received nor in Dropped.
    if (LoseDatagram(received_loss_)) continue;
    proto::ByteBuffer datagram;
    datagram.Append(buf.data(), static_cast<uint32_t>(length));
    proto::PttHeader header;
    // A datagram whose header does not parse is discarded without a record.
    if (!header.Parse(datagram)) continue;
    ReceivedPacket packet;
    packet.from = from;
    packet.command = header.Command;
    packet.total_length = header.TotalLength;
    packet.sequence = header.Sequence;
    packet.datagram_size = length;
    // Parse has moved past the header, so what remains readable is the body; a header-only
    // datagram leaves body empty.
    if (datagram.Readable() > 0) packet.body.assign(reinterpret_cast<const char*>(datagram.ReadPtr()), datagram.Readable());
    std::function<void(const ReceivedPacket&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      size_t& lose = lose_received_[packet.command];
      // While unreachable, every datagram is dropped and the per-command counts are left
      // untouched; otherwise a positive count is spent one datagram at a time. After
      // LoseNextReceived(c, 2), the next two c datagrams are dropped and the third is recorded.
      if (unreachable_ || lose > 0) {
        if (!unreachable_) --lose;
        dropped_.push_back(std::move(packet));
        continue;
      }
      // Recorded as a copy because packet is still passed to the hook and to Answer below.
      received_.push_back(packet);
      // Only recorded packets set the client, so dropped datagrams never redirect pushes.
      last_client_ = from;
      hook = on_receive_;
    }
    // Called without mu_ held, so the hook may call the server's own methods.
    if (hook) hook(packet);
    Answer(packet);
    // Notified after Answer, so a test woken by WaitForReceived finds the reply already sent or
    // held.
    cv_.notify_all();
  }
}

void PttServer::Answer(const ReceivedPacket& packet) {
  int32_t key;
  bool elsewhere, silent;
  MediaAddress group_media, call_media, video_media;
  {
    // Changes to these settings made while a reply is being built take effect from the next
    // packet.
    std::lock_guard<std::mutex> lock(mu_);
    key = session_key_;
    elsewhere = logged_elsewhere_;
    silent = silent_;
    group_media = group_media_;
    call_media = call_media_;
    video_media = video_media_;
  }
  // Silent suppresses every reply, pings included, although the packet was already recorded.
  if (silent) return;
  switch (static_cast<PttCommand>(packet.command)) {
    case PttCommand::PingRequest: {
      ptt::PingResponse rep;
      if (elsewhere) {
        FillOk(rep.mutable_baseresponse(), -4, "logged in elsewhere");
      } else {
        // With key 42 and elsewhere off, the reply carries Ret 1 and ErrMsg "42".
        FillOk(rep.mutable_baseresponse(), 1, std::to_string(key));
      }
      rep.mutable_currentsynckey()->set_ilen(0);
      rep.mutable_maxsynckey()->set_ilen(0);
      // Pings go straight to SendTo, bypassing the hold and the per-answer loss counts, but not
      // the sent loss.
      SendTo(packet.from, ToCode(PttCommand::PingResponse), rep.SerializeAsString());
      break;
    }
    case PttCommand::GroupUserActionReq: {
      ptt::GroupUserActionReq req;
      // An unparsable body gets no answer at all.
      if (!ParseBody(packet.body, req)) break;
      ptt::GroupUserActionRep rep;
      FillOk(rep.mutable_baseresponse());
      rep.set_cmd(req.cmd());
      rep.set_groupid(req.groupid());
      // The media address is added only for cmd 3 and only while a group media port is set;
      // otherwise the reply just echoes cmd and groupid.
      if (req.cmd() == 3 && group_media.port != 0) {
        rep.set_mediaip(group_media.ip);
        rep.set_mediaport(group_media.port);
      }
      SendAnswer(packet.from, ToCode(PttCommand::GroupUserActionRep), rep.SerializeAsString());
      break;
    }
    case PttCommand::CallUserReq: {
      ptt::CallUserReq req;
      if (!ParseBody(packet.body, req)) break;
      ptt::CallUserRep rep;
      FillOk(rep.mutable_baseresponse());
      if (call_media.port != 0) {
        rep.set_mediaip(call_media.ip);
        rep.set_mediaport(call_media.port);
      }
      rep.set_calltype(req.calltype());
      SendAnswer(packet.from, ToCode(PttCommand::CallUserRep), rep.SerializeAsString());
      break;
    }
    case PttCommand::CallGroupUserReq: {
      ptt::CallGroupUserReq req;
      if (!ParseBody(packet.body, req)) break;
      uint32_t gid;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // An id is spent for each parsed request, even when its answer is later lost or held;
        // after SetNextTemporaryGroupId(5), two calls get 5 and 6.
        gid = next_group_id_++;
      }
      ptt::CallGroupUserRep rep;
      FillOk(rep.mutable_baseresponse());
      // A video call uses the video media when its port is set; every other case uses call_media,
      // and with that port 0 as well the reply names no media server.
      const MediaAddress& media =
          req.type() == proto::kVideoCall && video_media.port != 0 ? video_media : call_media;
      if (media.port != 0) {
        rep.set_mediaip(media.ip);
        rep.set_mediaport(media.port);
      }
      rep.set_gid(gid);
      *rep.mutable_calleds() = req.calleds();
      SendAnswer(packet.from, ToCode(PttCommand::CallGroupUserRep), rep.SerializeAsString());
      break;
    }
    case PttCommand::UserCloseCallReq: {
      ptt::UserCloseCallReq req;
      if (!ParseBody(packet.body, req)) break;
      ptt::UserCloseCallRep rep;
      FillOk(rep.mutable_baseresponse());
      SendAnswer(packet.from, ToCode(PttCommand::UserCloseCallRep), rep.SerializeAsString());
      break;
    }
    case PttCommand::UserCloseGroupCallReq: {
      ptt::UserCloseGroupCallReq req;
      if (!ParseBody(packet.body, req)) break;
      ptt::UserCloseGroupCallRep rep;
      FillOk(rep.mutable_baseresponse());
      rep.set_gid(req.gid());
      SendAnswer(packet.from, ToCode(PttCommand::UserCloseGroupCallRep), rep.SerializeAsString());
      break;
    }
    default:
      // Call answers and acknowledgements are only recorded.
      break;
  }
}

bool PttServer::SendTo(const sockaddr_in& to, uint32_t command, const std::string& body) {
  proto::ByteBuffer datagram;
  // A body that cannot be framed is not sent, and the caller sees false.
  if (!proto::FramePttDatagram(body, command, datagram)) return false;
  return SendBytes(to, datagram.Data(), datagram.Size());
}

bool PttServer::SendBytes(const sockaddr_in& to, const void* data, size_t size) {
  // A datagram taken by the sent loss reports true, as a send the network then lost would.
  if (LoseDatagram(sent_loss_)) return true;
  // Only a send of the whole datagram counts as success.
  return sys::SendDatagram(fd_, data, size, to) == static_cast<long>(size);
}

bool PttServer::Push(uint32_t command, const std::string& body) {
  std::optional<sockaddr_in> to = LastClient();
  return to && SendTo(*to, command, body);
}

bool PttServer::PushDatagram(const std::string& bytes) {
  std::optional<sockaddr_in> to = LastClient();
  // The bytes go out as given, with no ptt header added, so a test can push arbitrary datagrams;
  // the sent loss still applies.
  return to && SendBytes(*to, bytes.data(), bytes.size());
}

bool PttServer::PushPartnerStatus(uint32_t uin, uint32_t status, uint32_t seq) {
  ptt::NotifyUserStatusReq req;
  req.set_uin(uin);
  req.set_status(status);
  req.set_seq(seq);
  return Push(ToCode(PttCommand::NotifyUserStatusReq), req.SerializeAsString());
}

bool PttServer::PushGroupStatus(uint32_t seq, const std::vector<MemberStatus>& members,
                                std::optional<uint32_t> count) {
  ptt::PushGroupUserStatusReq req;
  req.set_seq(seq);
  ptt::CmdList* list = req.mutable_userstatus();
  // Three members with count 5 send Count 5 over a three-entry list, so tests can send a count
  // that disagrees with the entries.
  list->set_count(count.value_or(static_cast<uint32_t>(members.size())));
  for (const MemberStatus& m : members) {
    ptt::NotifyGroupUserStatusReq item;
    item.set_uin(m.uin);
    item.set_status(m.status);
    item.set_gid(m.gid);
    item.set_seq(m.seq);
    // Each member is serialized on its own and wrapped in a CmdItem whose cmdid is the push's own
    // command code and whose ilen is that serialized length.
    const std::string bytes = item.SerializeAsString();
    ptt::CmdItem* entry = list->add_list();
    entry->set_cmdid(static_cast<int32_t>(ToCode(PttCommand::PushGroupUserStatusReq)));
    entry->mutable_cmdbuf()->set_ilen(static_cast<uint32_t>(bytes.size()));
    entry->mutable_cmdbuf()->set_buffer(bytes);
  }
  return Push(ToCode(PttCommand::PushGroupUserStatusReq), req.SerializeAsString());
}

bool PttServer::PushSos(uint32_t send_uin, const std::string& send_name, uint32_t lat, uint32_t lon,
                        uint32_t time) {
  ptt::SosRecvRequest req;
  req.set_senduin(send_uin);
  req.mutable_sendname()->set_string(send_name);
  req.set_lat(lat);
  req.set_lon(lon);
  req.set_time(time);
  return Push(ToCode(PttCommand::SosRecvRequest), req.SerializeAsString());
}

bool PttServer::PushIncomingCall(uint32_t caller_uin, MediaAddress media) {
  ptt::UserCalledNotifyReq req;
  req.set_uin(caller_uin);
  req.set_mediaip(media.ip);
  req.set_mediaport(media.port);
  return Push(ToCode(PttCommand::UserCalledNotifyReq), req.SerializeAsString());
}

std::vector<ReceivedPacket> PttServer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

bool PttServer::WaitForReceived(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested first, so this returns true at once when n packets are already
  // recorded; after ClearReceived the count starts again from 0.
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void PttServer::ClearReceived() {
  std::lock_guard<std::mutex> lock(mu_);
  // Dropped packets are kept; only the recorded list restarts.
  received_.clear();
}

std::optional<sockaddr_in> PttServer::LastClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_client_;
}

}  // namespace sim
