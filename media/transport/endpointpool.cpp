/*
 * Keeps the process-wide list of UDP endpoints. Acquire either reuses a shared entry found by port
 * and kind or creates one through AddNew. AcquireOwn always creates an unshared endpoint. Release
 * counts the reference down, and the last one stops and deletes the endpoint. Queue calls and
 * ResetHeartbeats take the pool lock before calling endpoints, so the pool lock is always taken
 * before endpoint locks. InstallRtp, SendHeartbeat and AckHeartbeat take no lock and never check
 * that the endpoint is in the pool.
 */
#include "media/transport/endpointpool.h"

#include <algorithm>

#include "media/transport/rtpprotocol.h"

namespace media {

// Instance's pool is never deleted, so this runs only for other pools; under the lock, each
// endpoint is stopped before it is deleted.
EndPointPool::~EndPointPool() {
  std::lock_guard<std::mutex> lock(mu_);
  for (Entry& e : entries_) {
    e.endpoint->Stop();
    delete e.endpoint;
  }
  entries_.clear();
}

EndPointPool& EndPointPool::Instance() {
  // Heap-allocated and never deleted, so endpoints still held at process exit are not stopped by a
  // destructor; initialisation of the static is thread-safe.
  static EndPointPool* pool = new EndPointPool;
  return *pool;
}

UdpEndPoint* EndPointPool::Acquire(uint16_t local_port, int32_t kind, MemoryPool* pool,
                                   int32_t backlog_capacity) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Entry& e : entries_) {
    // Own entries are skipped, so an AcquireOwn endpoint is never shared. On a hit, pool and
    // backlog_capacity are ignored, and LocalPort is the port asked for at construction, which is
    // 0 for own endpoints.
    if (!e.own && e.kind == kind && e.endpoint->LocalPort() == local_port) {
      ++e.references;
      return e.endpoint;
    }
  }
  // AddNew only ever adds UDP entries, so any other kind always misses the loop above and returns
  // null here.
  if (kind != kEndpointKindUdp) return nullptr;
  return AddNew(local_port, pool, backlog_capacity, false);
}

UdpEndPoint* EndPointPool::AcquireOwn(MemoryPool* pool, int32_t backlog_capacity) {
  std::lock_guard<std::mutex> lock(mu_);
  return AddNew(0, pool, backlog_capacity, true);
}

UdpEndPoint* EndPointPool::AddNew(uint16_t local_port, MemoryPool* pool, int32_t backlog_capacity, bool own) {
  auto* endpoint = new UdpEndPoint(local_port, pool, backlog_capacity);
  // An endpoint that cannot run (out of descriptors, say) is not handed out:
  // its owner would wait for ever for a receive thread that cannot be woken.
  if (endpoint->Start() != 0) {
    delete endpoint;
    return nullptr;
  }
  // The new entry starts with one reference, the caller's.
  entries_.push_back({kEndpointKindUdp, 1, endpoint, own});
  return endpoint;
}

void EndPointPool::Release(EndPoint* endpoint) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.endpoint == endpoint; });
  if (it == entries_.end()) return;
  // At zero references, Stop runs before the entry is erased and deleted, all under the pool lock,
  // so no Acquire can hand the endpoint out while its threads wind down.
  if (--it->references > 0) return;
  UdpEndPoint* gone = it->endpoint;
  gone->Stop();
  entries_.erase(it);
  delete gone;
}

void EndPointPool::AddSendQueue(EndPoint* endpoint, IOQueue* queue) { AttachQueue(0, endpoint, queue); }
void EndPointPool::RemoveSendQueue(EndPoint* endpoint, IOQueue* queue) { AttachQueue(1, endpoint, queue); }
void EndPointPool::AddRecvQueue(EndPoint* endpoint, IOQueue* queue) { AttachQueue(2, endpoint, queue); }
void EndPointPool::RemoveRecvQueue(EndPoint* endpoint, IOQueue* queue) { AttachQueue(3, endpoint, queue); }

void EndPointPool::AttachQueue(int operation, EndPoint* endpoint, IOQueue* queue) {
  // Null pointers return before locking, and an endpoint not found in entries_ is never called.
  if (endpoint == nullptr || queue == nullptr) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.endpoint == endpoint; });
  if (it == entries_.end()) return;
  switch (operation) {
    case 0:
      endpoint->AddSendQueue(queue);
      break;
    case 1:
      endpoint->RemoveSendQueue(queue);
      break;
    case 2:
      endpoint->AddRecvQueue(queue);
      break;
    case 3:
      endpoint->RemoveRecvQueue(queue);
      break;
    default:
      break;
  }
}

void EndPointPool::InstallRtp(EndPoint* endpoint, int32_t channel) {
  // Any channel other than kRtpChannel is ignored, and a codec already on channel 1 is kept.
  if (endpoint == nullptr || channel != kRtpChannel) return;
  if (endpoint->Protocol(kRtpChannel) == nullptr) endpoint->SetProtocol(&GlobalRtpProtocol);
}

int EndPointPool::SendHeartbeat(EndPoint* endpoint, const EptHeartBeat& heartbeat) {
  // Returns -1 for a null endpoint; otherwise forwards without the pool lock.
  if (endpoint == nullptr) return -1;
  return endpoint->SendHeartbeat(heartbeat);
}

int EndPointPool::AckHeartbeat(EndPoint* endpoint, uint32_t address, uint16_t port) {
  if (endpoint == nullptr) return -1;
  return endpoint->AckHeartbeat(address, port);
}

void EndPointPool::ResetHeartbeats() {
  // Holds the pool lock across every endpoint's reset, which follows the pool-then-heartbeat lock
  // order.
  std::lock_guard<std::mutex> lock(mu_);
  for (Entry& e : entries_) e.endpoint->ResetHeartbeats();
}

// Also 0 for an endpoint that was never added or has already been released.
int32_t EndPointPool::References(const EndPoint* endpoint) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Entry& e : entries_) {
    if (e.endpoint == endpoint) return e.references;
  }
  return 0;
}

size_t EndPointPool::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace media
