// EndPoint: the part of a media endpoint that does not depend on how datagrams
// travel: its socket, queue lists, channel codecs, byte counters, the backlog
// of received items nobody claimed yet, and the heartbeat counters.
//
// Channels are 0 and 1; channel 1 carries RTP (GlobalRtpProtocol). UdpEndPoint
// is the one implementation.
//
// Locks, outermost first: endpoint pool -> the receive router's lock ->
// backlog lock -> a queue's locks; endpoint pool -> heartbeat lock (the send
// and receive locks are UdpEndPoint's, see there).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "media/transport/eptprotocol.h"
#include "media/transport/heartbeat.h"
#include "media/transport/ioqueue.h"
#include "media/transport/memorypool.h"
#include "media/transport/socket.h"
#include "media/transport/transmittable.h"

namespace media {

class HBTimeOutRetryCounter;

// Result codes of endpoints.
inline constexpr int kErrEndpointThread = -18601;   // a thread could not be started
inline constexpr int kErrEndpointChannel = -18603;  // channel outside 0..1
inline constexpr int kErrEndpointSend = -18604;     // the send failed
inline constexpr int kErrEndpointNoItem = -18605;   // no queue or item, or bad channel
inline constexpr int kErrEndpointNoData = -18606;   // no data, zero length, or no packet
inline constexpr int kErrEndpointNoQueue = -18607;  // remove without a queue

// Endpoint states.
inline constexpr int kEndpointCreated = 0;
inline constexpr int kEndpointBound = 1;
inline constexpr int kEndpointStarted = 2;

inline constexpr int32_t kEndpointChannels = 2;
// Backlog capacity of every endpoint of this system.
inline constexpr int32_t kDefaultBacklogCapacity = 512;
// Oldest a backlog item may be (monotonic ms) and still be handed to a queue.
// The backlog bridges the moment between a talker's report and the listen
// that answers it, which takes milliseconds; an item that waited 3 s (15
// voice packets of 200 ms) was not claimed in answer to its report, and
// handing it to a later listener would start that talk with stale audio or
// end it at once with a stale end packet.
inline constexpr int64_t kBacklogMaxAgeMs = 3000;

// What a heartbeat counter holds, as seen from outside.
struct HeartbeatCounterInfo {
  uint32_t address;  // host byte order
  uint16_t port;     // host byte order
  uint16_t pending;
  int32_t send_count;
  int32_t reply_count;
};

class EndPoint {
 public:
  // Creates the socket and, for a non-zero port, binds it to 0.0.0.0:port
  // (state 1 when that succeeds; otherwise the system picks a port at the first
  // send). pool is not owned.
  EndPoint(uint16_t local_port, int socket_type, MemoryPool* pool, int32_t backlog_capacity);
  // Releases the heartbeat counters and the backlog, closes the socket.
  virtual ~EndPoint();
  EndPoint(const EndPoint&) = delete;
  EndPoint& operator=(const EndPoint&) = delete;

  virtual int Start() = 0;
  virtual int Stop() = 0;
  virtual int SendPacket(Transmittable* item) = 0;
  // address and port in host byte order.
  virtual int SendTo(uint32_t address, uint16_t port, const uint8_t* data, uint32_t length) = 0;
  virtual int JoinRecvThread() = 0;
  virtual int StopSendThread() = 0;
  // The socket handle, or -1.
  virtual int SocketHandle() const;
  virtual int AddSendQueue(IOQueue* queue) = 0;
  virtual int AddRecvQueue(IOQueue* queue) = 0;
  virtual int RemoveSendQueue(IOQueue* queue) = 0;
  virtual int RemoveRecvQueue(IOQueue* queue) = 0;
  virtual int SetProtocol(const EptProtocol* codec) = 0;

  // Heartbeats. SendHeartbeat sends the descriptor's packet and keeps a
  // counter (a copy) for its destination; a second call for the same
  // destination only counts up its pending heartbeats. AckHeartbeat counts
  // the destination's counter down and drops it at zero. ResetHeartbeats
  // re-sends every heartbeat (and signals a lost link when due).
  int SendHeartbeat(const EptHeartBeat& heartbeat);
  int AckHeartbeat(uint32_t address, uint16_t port);
  int ResetHeartbeats();
  // Credits a 20-byte datagram beginning with 0x1F to the heartbeat counter
  // of its source (address and port); false (not a reply) when the datagram
  // does not have that shape or no counter is kept for its source.
  bool CreditHeartbeatReply(const uint8_t* data, uint32_t length, const sockaddr_in& source);
  std::vector<HeartbeatCounterInfo> HeartbeatCounters() const;

  // Backlog of received items that no receive queue took, oldest first, each
  // with the monotonic time it arrived. A full backlog pushes its oldest item
  // out (released), and items older than kBacklogMaxAgeMs are released. False
  // when the capacity is 0: the caller keeps the item.
  bool AddToBacklog(Transmittable* item);
  // Takes every backlog item the queue accepts from the backlog
  // (IOQueue::AcceptFromBacklog) out of it, in arrival order, for the caller
  // to push; items too old for that are released instead.
  std::vector<Transmittable*> TakeBacklog(IOQueue* queue);
  size_t BacklogSize() const;

  int State() const { return state_.load(); }
  uint16_t LocalPort() const { return local_port_; }
  // The port the socket is bound to now (getsockname), 0 when none yet.
  uint16_t BoundPort() const;
  MemoryPool* Pool() const { return pool_; }
  const EptProtocol* Protocol(int32_t channel) const;
  uint64_t BytesReceived() const { return bytes_received_.load(); }
  uint64_t BytesSent() const { return bytes_sent_.load(); }

 protected:
  MemoryPool* pool_;
  std::atomic<int> state_{kEndpointCreated};
  Socket socket_;
  uint16_t local_port_;
  std::atomic<const EptProtocol*> protocols_[kEndpointChannels] = {};
  std::atomic<uint64_t> bytes_received_{0};
  std::atomic<uint64_t> bytes_sent_{0};

 private:
  int32_t backlog_capacity_;
  mutable std::mutex backlog_mu_;
  struct BacklogEntry {
    Transmittable* item;
    int64_t arrived_ms;
  };
  // Releases the entries older than kBacklogMaxAgeMs; with the backlog lock.
  void DropAgedBacklog(int64_t now_ms);
  std::deque<BacklogEntry> backlog_;
  mutable std::mutex heartbeat_mu_;
  std::vector<HBTimeOutRetryCounter*> heartbeats_;
};

}  // namespace media
