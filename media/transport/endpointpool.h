// EndPointPool: the process-wide set of media endpoints, one per local port
// and kind, shared by reference count between media sessions, plus the
// endpoints a video stream binds for itself (never shared).
//
// Every call takes the pool's lock, and holds it while it calls the endpoint
// (lock order: pool -> endpoint locks). Called from the console's threads (UI,
// signalling receive, keep-alive) and the stream owners.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "media/transport/heartbeat.h"
#include "media/transport/ioqueue.h"
#include "media/transport/memorypool.h"
#include "media/transport/udpendpoint.h"

namespace media {

// Endpoint kinds; only UDP exists.
inline constexpr int32_t kEndpointKindUdp = 1;

class EndPointPool {
 public:
  EndPointPool() = default;
  // Endpoints still held are stopped and destroyed.
  ~EndPointPool();
  EndPointPool(const EndPointPool&) = delete;
  EndPointPool& operator=(const EndPointPool&) = delete;

  // The process-wide pool, made on first use and never destroyed.
  static EndPointPool& Instance();

  // The endpoint of that local port and kind with one more reference; for a
  // new UDP one, constructs and starts it. Null for any kind but UDP, and
  // when the new endpoint cannot start (it is destroyed then).
  UdpEndPoint* Acquire(uint16_t local_port, int32_t kind, MemoryPool* pool, int32_t backlog_capacity);
  // A new UDP endpoint on a port the system chooses, with one reference,
  // that no Acquire ever shares: its owner's datagrams and heartbeats have
  // a source of their own. It is in the pool like any other (queues,
  // heartbeat resets) and goes with its last Release. Null when it cannot
  // start.
  UdpEndPoint* AcquireOwn(MemoryPool* pool, int32_t backlog_capacity);
  // One reference less; the last one stops and destroys the endpoint (waiting
  // for its threads) and removes it from the pool. Unknown endpoints are left
  // alone.
  void Release(EndPoint* endpoint);

  // Forward to the endpoint when it is in the pool (nothing otherwise).
  void AddSendQueue(EndPoint* endpoint, IOQueue* queue);
  void RemoveSendQueue(EndPoint* endpoint, IOQueue* queue);
  void AddRecvQueue(EndPoint* endpoint, IOQueue* queue);
  void RemoveRecvQueue(EndPoint* endpoint, IOQueue* queue);
  // operation 0 add send, 1 remove send, 2 add receive, 3 remove receive.
  void AttachQueue(int operation, EndPoint* endpoint, IOQueue* queue);

  // Installs GlobalRtpProtocol in channel 1 when the endpoint has no codec there.
  void InstallRtp(EndPoint* endpoint, int32_t channel);

  // Heartbeats: the first two forward to the endpoint without consulting the
  // pool; ResetHeartbeats resets every endpoint's heartbeats in pool order.
  int SendHeartbeat(EndPoint* endpoint, const EptHeartBeat& heartbeat);
  int AckHeartbeat(EndPoint* endpoint, uint32_t address, uint16_t port);
  void ResetHeartbeats();

  // References held on endpoint (0 when it is not in the pool).
  int32_t References(const EndPoint* endpoint) const;
  size_t Size() const;

 private:
  struct Entry {
    int32_t kind;
    int32_t references;
    UdpEndPoint* endpoint;
    bool own = false;  // AcquireOwn's: never handed out again
  };
  // Constructs and starts an endpoint and adds it; null when it cannot run.
  UdpEndPoint* AddNew(uint16_t local_port, MemoryPool* pool, int32_t backlog_capacity, bool own);
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace media
