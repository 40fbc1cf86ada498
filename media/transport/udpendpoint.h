// UdpEndPoint: a UDP socket bound to a local port, with a send thread and a
// receive thread. It puts together three units of its own:
//   - DatagramIo (datagram_io.h): the socket calls: batch reads, sends, and
//     the wake-up that ends the receive thread's wait;
//   - SendDrain (send_drain.h): the send queues and their drain, on the
//     pushing thread or on the send thread;
//   - RecvRouter (recv_router.h): the receive queues and the choice of the
//     queue each received packet goes to.
//
// Receive thread (ReceiveLoop, then DispatchDatagram for each datagram):
// reads datagrams (dropping empty ones and those longer than 32000 bytes),
// credits heartbeat replies, decodes RTP with the channel's codec, hands each
// packet to the first receive queue that accepts it, reports talkers to the
// shell (media/shell_hooks.h, WM_TALK_STATUS; only voice packets that no
// queue took and that are not end packets name one), tells the talker of a
// taken packet to its queue's TalkerListener when it has one (an incoming
// talk, which orders its own reports) and keeps packets nobody claimed in the
// backlog for a few seconds. Only the endpoint's media servers (added by the
// sessions and streams that talk to them) may leave packets in the backlog
// and name talkers: a packet no queue takes from anyone else is dropped and
// counted (ForeignDropped). It survives receive errors and ends only when
// stopped. Received packets and their items come from PacketBlockPool (see
// ReceivedRtpObject, Transmittable).
//
// Threads that call in: session and video owners (queues, heartbeats), the
// shell's keep-alive thread (ResetHeartbeats), producers pushing onto send
// queues (which send on their own thread or wake the send thread).
//
// Locks, outermost first: endpoint pool -> send lock (SendDrain) -> a queue's
// locks; endpoint pool -> router lock (RecvRouter) -> backlog lock -> a
// queue's locks; endpoint pool -> heartbeat lock. No endpoint lock is held
// while a receive queue is pushed (its observers run then): the router pins
// the queue instead, and RemoveRecvQueue waits for a push in progress, so a
// queue's owner may delete it once RemoveRecvQueue has returned. Observers of
// send queues run inside a drain (under the send lock) and must not call back
// into the endpoint.
//
// Detaching: each queue's owner removes its queue (RemoveSendQueue,
// RemoveRecvQueue) before deleting it, holding no lock that the queue's
// observers take. The destructor stops observing the send queues still
// attached.
#pragma once

#include <atomic>
#include <thread>

#include "media/transport/datagram_io.h"
#include "media/transport/endpoint.h"
#include "media/transport/recv_router.h"
#include "media/transport/send_drain.h"

namespace media {

// Longest non-video RTP datagram that is kept.
inline constexpr uint32_t kMaxVoiceDatagram = 1500;

class UdpEndPoint : public EndPoint, private SendDrain::Link {
 public:
  UdpEndPoint(uint16_t local_port, MemoryPool* pool, int32_t backlog_capacity);
  // Stops and joins both threads, stops observing the send queues still
  // attached, then releases what the endpoint holds.
  ~UdpEndPoint() override;

  // Starts the receive thread, then the send thread; kErrEndpointThread when
  // one cannot start, when the socket or the receive thread's back-off
  // descriptor could not be made, or when a receive thread was stopped
  // before (its stop shut the socket for reading for good); no thread is
  // started in those last cases. State 2 on success.
  int Start() override;
  // Asks both threads to end and returns at once. The send thread drains its
  // queues once more before it ends.
  int Stop() override;
  int SendPacket(Transmittable* item) override;
  int SendTo(uint32_t address, uint16_t port, const uint8_t* data, uint32_t length) override;
  // Ends the receive thread and waits for it. The wake-up needs nothing to
  // reach the socket (see DatagramIo::Wake).
  int JoinRecvThread() override;
  // Ends the send thread (after one more drain) and waits for a drain running
  // on a producer's thread; later pushes are no longer sent.
  int StopSendThread() override;
  // Adds a send queue (once) and observes it; channel 1 also sets the socket's
  // send buffer to 8192 bytes.
  int AddSendQueue(IOQueue* queue) override;
  // Adds a receive queue (once) and hands it the backlog items it takes
  // (IOQueue::AcceptFromBacklog),
  // before anything received later.
  int AddRecvQueue(IOQueue* queue) override;
  // Removes a send queue and stops observing it; 0 also when it was not there.
  int RemoveSendQueue(IOQueue* queue) override;
  // Removes a receive queue; once it returns the endpoint no longer touches
  // the queue (a push in progress on another thread has ended).
  int RemoveRecvQueue(IOQueue* queue) override;
  int SetProtocol(const EptProtocol* codec) override;

  // The media servers this endpoint listens to (IPv4 address and port),
  // counted per holder: each session or stream adds its server once it has
  // the endpoint and removes it before it gives the endpoint back.
  void AddMediaServer(const sockaddr_in& server) { router_.AddServer(server); }
  void RemoveMediaServer(const sockaddr_in& server) { router_.RemoveServer(server); }
  // Packets that no queue took and that came from no media server: dropped.
  uint64_t ForeignDropped() const { return foreign_dropped_.load(); }

  // What the receive thread does with one datagram read from source (data
  // stays the caller's): the channel's codec copies it into a received item
  // (EptProtocol::Receive; an RTP item, its packet and the copy share one
  // block of PacketBlockPool).
  void DispatchDatagram(const uint8_t* data, uint32_t length, const sockaddr_in& source);
  // The same for a general-heap block of length bytes, which it frees.
  void Dispatch(uint8_t* data, uint32_t length, const sockaddr_in& source);

 protected:
  // The next datagram (see DatagramIo::Receive). Receive thread only. Virtual
  // so that tests can inject receive errors; a class that overrides it must
  // stop the threads (StopSendThread, JoinRecvThread) in its own destructor.
  virtual long ReceiveDatagram(const uint8_t** data, sockaddr_in* source, int* error);
  // Sends one datagram of a send queue (see DatagramIo::Send). Any thread,
  // under the send lock. Virtual for the same reason as ReceiveDatagram.
  long SendDatagram(const sockaddr_in& to, const uint8_t* data, uint32_t length, bool may_block,
                    int* error) override;

 private:
  const EptProtocol* ChannelCodec(int32_t channel) const override { return Protocol(channel); }
  void CountSent(uint32_t length) override { bytes_sent_.fetch_add(length); }

  void ReceiveLoop();
  void WakeReceiveThread();

  // Before the threads: they use it, and it outlives them.
  DatagramIo io_;
  RecvRouter router_;
  SendDrain drain_{this};
  std::atomic<int> recv_running_{0};
  std::atomic<uint64_t> foreign_dropped_{0};
  std::thread recv_thread_;
};

}  // namespace media
