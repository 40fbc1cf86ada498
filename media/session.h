// Session: the engine's side of one media server: the server's address, the
// UDP endpoint its RTP and heartbeats travel through (one reference on the
// endpoint pool's endpoint for local port 0), the recording directory, and
// the voice transactions of the session keyed by SSRC.
//
// The engine's registry (media/media_engine.h) owns each session; to the
// shell it is an opaque handle. The session does not own its transactions:
// the stream scheduler owns and deletes them. Incoming ones stay in the
// session's IncomingTable until their destruction removes them (so the map
// never names a deleted transaction); the outgoing map is kept but nothing
// fills it (a talk lives with the scheduler only).
//
// Destroying a session first stops its transactions (incoming ones are
// detached from the endpoint and left to the scheduler to reap; a talk to
// this session's server has its send queue taken off the endpoint and is cut,
// what it still held dropped), then acknowledges the heartbeat and gives the
// endpoint back.
//
// Threads: the shell's UI thread (open, close, talk), status thread
// (listen) and receive thread (open). Each map has its own lock, never held
// together, each taken once per call. Lock order: the engine's registry lock
// (a session is destroyed under it) -> the incoming table's lock (see
// media/voice/incoming_table.h) or the outgoing map's lock; the outgoing
// map's lock is the last taken (a talk it deletes takes no lock of the
// session).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "media/transport/heartbeat.h"
#include "media/voice/incoming_table.h"
#include "media/voice/talk_config.h"

namespace media {

class IncomingTransaction;
class OutgoingTransaction;
class UdpEndPoint;

// Session result codes.
inline constexpr int kSessionDone = 19;
inline constexpr int kSessionNotDone = 20;
inline constexpr int kSessionNotFound = 25;
inline constexpr int kSessionStopFailed = 26;

// Receives Session::Notify; nothing in the console sets one.
class SessionListener {
 public:
  virtual ~SessionListener() = default;
  virtual void OnSessionEvent(int a, int b) = 0;
};

class Session {
 public:
  // address and port in host byte order; filter_key 0: no session filter.
  Session(uint32_t address, uint16_t port, const std::wstring& recording_dir, int filter_key,
          uint16_t local_port);
  // Dotted text; text that is not an IPv4 address leaves the peer unset
  // (nothing is sent to it and nothing received matches it).
  Session(const char* dotted_address, uint16_t port, const std::wstring& recording_dir, int filter_key,
          uint16_t local_port);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Open flag, time, directory, the endpoint (port local_port, RTP on
  // channel 1); always 1.
  int Init(const std::wstring& recording_dir, uint16_t local_port);

  // Heartbeats; -1 without an endpoint.
  int SendHeartbeat(const EptHeartBeat& heartbeat);
  int AckHeartbeat();

  // Incoming side. CreateIncoming: the SSRC when the scheduler took the new
  // transaction or one for that SSRC is already listed (no second one is
  // made), else 0 (the transaction is gone, the map unchanged).
  uint32_t CreateIncoming(uint32_t ssrc, int ignored, uint32_t talker_id, const std::string& called);
  // 1 inserted; 0 when the SSRC is taken (the earlier one stays).
  int AddIncoming(IncomingTransaction* transaction);
  // The transaction or null. It may be deleted by the scheduler as soon as
  // this returns: use RemoveIncoming to act on it.
  IncomingTransaction* FindIncoming(uint32_t ssrc);
  void EraseIncoming(uint32_t ssrc);
  // Detaches the transaction (playback stopped, its queue off the endpoint,
  // its talk over) and forgets it: 19, or 25 when unknown.
  int RemoveIncoming(uint32_t ssrc);
  int CheckIncoming(uint32_t) { return kSessionDone; }
  int WaitIncoming(uint32_t, uint32_t) { return kSessionDone; }
  size_t IncomingCount();

  // Outgoing side. CreateOutgoing: the SSRC when the scheduler installed the
  // talk, else 0 (the transaction is destroyed).
  uint32_t CreateOutgoing(const TalkConfig& config, int32_t own_user_id, const std::string& called);
  uint32_t CreateOutgoingWithExtension(uint32_t ssrc, const uint8_t* extension, uint32_t length, uint16_t profile);
  // Releases whatever talk the scheduler sends; 19.
  int StopOutgoing(uint32_t ssrc);
  int CheckOutgoing(uint32_t) { return kSessionDone; }
  int SetOutgoingOption(uint32_t, int32_t) { return kSessionNotDone; }
  int AddOutgoing(OutgoingTransaction* transaction);
  OutgoingTransaction* FindOutgoing(uint32_t ssrc);
  void EraseOutgoing(uint32_t ssrc);
  // Destroys and forgets every finished talk of the map.
  void PurgeFinishedOutgoing();

  void SetListener(SessionListener* listener) { listener_ = listener; }
  void Notify(int a, int b);

  const sockaddr_in& PeerAddress() const { return peer_; }
  UdpEndPoint* Endpoint() const { return endpoint_; }
  const std::wstring& RecordingDirectory() const { return recording_dir_; }
  int FilterKey() const { return filter_key_; }
  int OptionByte() const { return option_byte_; }
  void SetOptionByte(uint8_t value) { option_byte_ = value; }
  int InitResult() const { return init_result_; }

 private:
  void Construct(int filter_key, const std::wstring& recording_dir, uint16_t local_port);
  void StopTransactions();
  // Before a listen is added: while kMaxWaitingTalks talks wait to play,
  // the one that has waited longest is given up. With the incoming table's
  // lock held (it is the outer lock of the transactions').
  void MakeRoomToWaitLocked();

  sockaddr_in peer_{};
  int open_ = 0;
  int64_t created_seconds_ = 0;
  std::wstring recording_dir_;
  int option_byte_ = 0;
  int init_result_ = 0;
  UdpEndPoint* endpoint_ = nullptr;
  int filter_key_ = 0;
  SessionListener* listener_ = nullptr;

  std::mutex outgoing_mu_;
  std::map<uint32_t, OutgoingTransaction*> outgoing_;

  std::shared_ptr<IncomingTable> incoming_ = std::make_shared<IncomingTable>();
};

}  // namespace media
