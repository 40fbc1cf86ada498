// UdpEndPoint: a UDP socket bound to a local port, with a send thread and a
// receive thread.
//
// Sending: a push onto a send queue drains the endpoint's send queues
// (channel 0 then channel 1, each queue in list order): encodes RTP packets
// into their own buffers, re-stamps them with the moment of sending and sends
// one datagram per packet to the queue's peer. The pushing thread does that
// itself when no drain is in progress and the socket takes the datagrams at
// once (saving the hand-over to another thread); otherwise it wakes the send
// thread, which drains and may wait for the socket. Drains never overlap (the
// send lock), so each queue's packets leave in push order. A drain on the
// pushing thread leaves the end of a closed queue, whose observers must not
// run there, to the send thread.
//
// Receive thread: waits in the socket's read itself (recvmmsg with
// MSG_WAITFORONE), so that one call both waits and drains what has arrived:
// a datagram that comes alone costs one system call. It reads datagrams in
// batches (dropping those longer than 32000 bytes), credits heartbeat
// replies, decodes RTP with the channel's codec, hands each packet to the
// first receive queue that accepts it (looked up by the sender's address and
// port, so that the cost does not grow with the queues attached), reports
// talkers to the shell (media/shell_hooks.h, WM_TALK_STATUS; only voice
// packets that no queue took and that are not end packets name one), tells
// the talker of a taken packet to its queue's TalkerListener when it has one
// (an incoming talk, which orders its own reports) and keeps packets nobody
// claimed in the backlog for a few seconds. It survives
// receive errors and ends only when stopped. Received packets and their items
// come from PacketBlockPool (see ReceivedRtpObject, Transmittable).
//
// Threads that call in: session and video owners (queues, heartbeats), the
// shell's keep-alive thread (ResetHeartbeats), producers pushing onto send
// queues (which send on their own thread or wake the send thread). Observers of receive queues run on the
// receive thread under the receive-list lock; they must not call back into the
// endpoint.
//
// Stopping the receive thread: Stop sends an empty datagram to the socket's
// own port (binding it first when it never was), which ends the wait; the
// thread drops empty datagrams. The socket stays whole (shutdown would wake
// it too, but for good: the endpoint could not be started again, and sends
// share the socket). A wake-up that is lost (a full receive buffer) is caught
// by the receive time-out (SO_RCVTIMEO, 500 ms). An eventfd paces the retries
// after a persistent receive error and is cut short by Stop.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "media/transport/endpoint.h"
#include "media/transport/ioqueue_roles.h"
#include "media/transport/peer_queue_index.h"

namespace media {

class RTPObject;

// Longest datagram the receive thread reads; longer ones are dropped.
inline constexpr uint32_t kReceiveBufferSize = 32000;
// Longest non-video RTP datagram that is kept.
inline constexpr uint32_t kMaxVoiceDatagram = 1500;

class UdpEndPoint : public EndPoint {
 public:
  UdpEndPoint(uint16_t local_port, MemoryPool* pool, int32_t backlog_capacity);
  // Stops and joins both threads, stops observing the send queues still
  // attached, then releases what the endpoint holds.
  ~UdpEndPoint() override;

  // Starts the receive thread, then the send thread; kErrEndpointThread when
  // one cannot start, or when the socket or the receive thread's back-off
  // descriptor could not be made (no thread is started then). State 2 on
  // success.
  int Start() override;
  // Asks both threads to end and returns at once. The send thread drains its
  // queues once more before it ends.
  int Stop() override;
  int SendPacket(Transmittable* item) override;
  int SendTo(uint32_t address, uint16_t port, const uint8_t* data, uint32_t length) override;
  int JoinRecvThread() override;
  // Ends the send thread (after one more drain) and waits for a drain running
  // on a producer's thread; later pushes are no longer sent.
  int StopSendThread() override;
  // Adds a send queue (once) and observes it; channel 1 also sets the socket's
  // send buffer to 8192 bytes.
  int AddSendQueue(IOQueue* queue) override;
  // Adds a receive queue (once) and hands it the backlog items it accepts.
  int AddRecvQueue(IOQueue* queue) override;
  // Removes a send queue and stops observing it; 0 also when it was not there.
  int RemoveSendQueue(IOQueue* queue) override;
  int RemoveRecvQueue(IOQueue* queue) override;
  int SetProtocol(const EptProtocol* codec) override;

  // Wakes the send thread.
  void OnQueueEvent();
  // A send queue has something (or changed state): drains the send queues on
  // the calling thread when it can, else wakes the send thread. What the
  // endpoint's observer of its send queues calls.
  void OnSendQueueEvent();
  // The observer the endpoint subscribes to its send queues.
  IOQObserver* SendQueueObserver() { return &waker_; }

  // What the receive thread does with one datagram read from source (data
  // stays the caller's): the channel's codec copies it into a packet
  // (CopyPacket; RTP packets come from PacketBlockPool).
  void DispatchDatagram(const uint8_t* data, uint32_t length, const sockaddr_in& source);
  // The same for a general-heap block of length bytes, which it frees.
  void Dispatch(uint8_t* data, uint32_t length, const sockaddr_in& source);

 protected:
  // The next datagram: its full length (above kReceiveBufferSize when it was
  // truncated) with *data at its bytes where the batch received them (valid
  // until the next call), or -1 with *error set (EAGAIN: none came within
  // the receive time-out). The socket is read in batches (recvmmsg) that this
  // hands out one by one; when a batch is used up, the next read waits for
  // the first datagram and takes the others that wait. Receive thread only. Virtual so
  // that tests can inject receive errors; a class that overrides it must
  // stop the threads (StopSendThread, JoinRecvThread) in its own destructor.
  virtual long ReceiveDatagram(const uint8_t** data, sockaddr_in* source, int* error);
  // Sends one datagram of a send queue: the bytes sent, or -1 with *error set
  // (EAGAIN: the socket would have blocked, which only a call with may_block
  // false answers). Any thread, under the send lock. Virtual for the same
  // reason as ReceiveDatagram.
  virtual long SendDatagram(const sockaddr_in& to, const uint8_t* data, uint32_t length, bool may_block, int* error);

 private:
  // Observes the send queues on the endpoint's behalf (the endpoint's own
  // Start and Stop are not an observer's).
  class QueueWaker : public IOQObserver {
   public:
    explicit QueueWaker(UdpEndPoint* owner) : owner_(owner) {}
    void OnQueueEvent() override { owner_->OnSendQueueEvent(); }

   private:
    UdpEndPoint* owner_;
  };

  void SendLoop();
  void ReceiveLoop();
  // Drains one send queue. may_block false: a drain on a pushing thread,
  // which answers false (stopping there) when the send thread must go on: an
  // item the socket would not take at once is parked for it, or the queue
  // was closed and emptied and must be ended by a Pop.
  bool SendQueue(IOQueue* queue, bool may_block);
  // Encodes, re-stamps and sends one item's packet to to; false only when
  // may_block is false and the socket would have blocked (nothing sent).
  bool SendItem(Transmittable* item, int32_t channel, const sockaddr_in& to, bool may_block);
  // Every send queue on the calling thread; false when the send thread must
  // take over (see SendQueue). With the send lock.
  bool DrainSendQueues(bool may_block);
  // Sends the parked item, waiting for the socket; with the send lock.
  void SendParked();
  bool SendOnCaller();
  void WakeReceiveThread();
  void WaitForWake(int timeout_ms);
  void SetUpBatch();

  std::atomic<int> recv_running_{0};
  std::thread recv_thread_;
  std::atomic<int> send_running_{0};
  std::thread send_thread_;

  // The send lock guards the send queue lists, the whole drain and the
  // parked item.
  std::mutex send_mu_;
  // A popped item a drain on a pushing thread could not send without
  // waiting: the send thread sends it first, then drains. Its destination is
  // copied (its queue may be removed meanwhile). Owned by the endpoint.
  Transmittable* parked_ = nullptr;
  int32_t parked_channel_ = 0;
  sockaddr_in parked_to_{};
  // Wake-ups of the send thread; a leaf lock, so queues may signal while the
  // send thread holds the send lock.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_pending_ = false;

  // Guards the receive queue lists, the offering of a received item and the
  // backlog delivery to a new queue.
  std::mutex recv_mu_;
  // The receive queues by peer (IPv4 address and port), each list in the
  // order of recv_queues_; under the receive-list lock. A queue accepts an
  // item from its peer only, unless an admit-any matcher is in use.
  PeerQueueIndex recv_by_peer_[kEndpointChannels];
  // The first receive queue of channel ch, in list order, that accepts item;
  // with the receive-list lock.
  IOQueue* FirstAccepting(int32_t ch, Transmittable* item);

  // Cuts the receive thread's back-off after an error short when it is
  // stopped.
  int wake_fd_ = -1;

  // The receive thread's batch: one kReceiveBufferSize slot per datagram
  // (made at the first read), and which of the last read it hands out next.
  static constexpr uint32_t kReceiveBatch = 16;
  std::vector<uint8_t> batch_;
  std::vector<mmsghdr> batch_headers_;
  std::vector<iovec> batch_vectors_;
  std::vector<sockaddr_in> batch_sources_;
  uint32_t batch_count_ = 0;
  uint32_t batch_next_ = 0;
  QueueWaker waker_{this};
};

}  // namespace media
