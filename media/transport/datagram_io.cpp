#include "media/transport/datagram_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace media {

DatagramIo::DatagramIo() { wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

DatagramIo::~DatagramIo() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

long DatagramIo::Receive(int fd, const uint8_t** data, sockaddr_in* source, int* error) {
  if (batch_next_ == batch_count_) {
    if (batch_.empty()) SetUpBatch();
    // One call both waits and drains: MSG_WAITFORONE blocks for the first
    // datagram only and takes whatever else waits without blocking.
    // MSG_TRUNC: each length is the datagram's real one, so an oversized one
    // is seen.
    const uint32_t want = read_size_.Next();
    const int n = want == 1 ? ReadOne(fd)
                            : ::recvmmsg(fd, batch_headers_.data(), want, MSG_TRUNC | MSG_WAITFORONE, nullptr);
    if (n <= 0) {
      *error = n < 0 ? errno : EAGAIN;
      return -1;
    }
    batch_count_ = static_cast<uint32_t>(n);
    read_size_.Got(want, batch_count_);
    batch_next_ = 0;
  }
  const uint32_t slot = batch_next_++;
  const mmsghdr& m = batch_headers_[slot];
  *source = batch_sources_[slot];
  *data = batch_.data() + size_t(slot) * kReceiveBufferSize;
  return static_cast<long>(m.msg_len);
}

int DatagramIo::ReadOne(int fd) {
  // A plain read of one datagram into the batch's first slot: the kernel's
  // shortest way for it.
  socklen_t length = sizeof(sockaddr_in);
  const ssize_t got = ::recvfrom(fd, batch_.data(), kReceiveBufferSize, MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&batch_sources_[0]), &length);
  if (got < 0) return -1;
  batch_headers_[0].msg_len = static_cast<unsigned>(got);
  return 1;
}

uint32_t ReadSize::Next() const { return single_reads_ < probe_every_ ? 1 : kReceiveBatch; }

void ReadSize::Got(uint32_t asked, uint32_t got) {
  if (asked == 1) {
    if (single_reads_ < probe_every_) ++single_reads_;
    return;
  }
  if (got > 1) {
    batching_ = true;
    probe_every_ = kProbeEvery;
    single_reads_ = probe_every_;
    return;
  }
  // A batch that found one datagram: the traffic is sparse; read singly.
  // A probe that found one: it stays sparse; probe half as often.
  if (!batching_ && probe_every_ < kProbeEveryMost) probe_every_ *= 2;
  batching_ = false;
  single_reads_ = 0;
}

void DatagramIo::SetUpBatch() {
  batch_.assign(size_t(kReceiveBatch) * kReceiveBufferSize, 0);
  batch_headers_.assign(kReceiveBatch, mmsghdr{});
  batch_vectors_.assign(kReceiveBatch, iovec{});
  batch_sources_.assign(kReceiveBatch, sockaddr_in{});
  for (uint32_t i = 0; i < kReceiveBatch; ++i) {
    batch_vectors_[i] = iovec{batch_.data() + size_t(i) * kReceiveBufferSize, kReceiveBufferSize};
    msghdr& h = batch_headers_[i].msg_hdr;
    h.msg_name = &batch_sources_[i];
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_iov = &batch_vectors_[i];
    h.msg_iovlen = 1;
  }
}

long DatagramIo::Send(int fd, const sockaddr_in& to, const uint8_t* data, uint32_t length, bool may_block,
                      int* error) {
  const int flags = MSG_NOSIGNAL | (may_block ? 0 : MSG_DONTWAIT);
  const ssize_t n = ::sendto(fd, data, length, flags, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  if (n < 0) *error = errno;
  return static_cast<long>(n);
}

void DatagramIo::Wake(int fd, bool reader_running) {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  if (!reader_running || fd < 0) return;
  // An unconnected socket answers ENOTCONN but is shut all the same, and a
  // reader waiting in it is woken.
  read_shut_.store(true);
  ::shutdown(fd, SHUT_RD);
}

void DatagramIo::ClearWake() {
  uint64_t stale = 0;
  [[maybe_unused]] ssize_t r = ::read(wake_fd_, &stale, sizeof(stale));
}

void DatagramIo::PauseAfterError(int timeout_ms) {
  pollfd fd{wake_fd_, POLLIN, 0};
  ::poll(&fd, 1, timeout_ms);
}

}  // namespace media
