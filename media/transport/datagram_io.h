// DatagramIo: the socket calls of one UDP endpoint, apart from what the
// endpoint does with the datagrams. It reads the socket in batches for the
// receive thread, sends one datagram for any thread, and wakes the receive
// thread out of its wait.
//
// Reading: the receive thread waits in the socket's read itself (recvmmsg
// with MSG_WAITFORONE), so that one call both waits and drains what has
// arrived. A batch read that finds a lone datagram still pays a second,
// empty attempt in the kernel; so while datagrams come one at a time
// (ReadSize) the thread reads them one per call with recvfrom, as a plain
// loop would, and asks for a whole batch again now and then (ReadSize) to
// see whether they bunch up. Each datagram
// has a kReceiveBufferSize slot of the batch; a longer one is reported with
// its real length (MSG_TRUNC) so that the caller can drop it. The read has
// no time-out: one would arm a kernel timer at every wait.
//
// Waking: the receive thread is stopped by shutting the socket for reading,
// which ends a read in progress at once and makes every later one that would
// wait answer 0. Nothing has to reach the socket for that: a datagram sent to
// its own port could be dropped on the way (a host firewall that drops local
// UDP, want of memory) and leave the thread waiting for ever. Sending is not
// affected, so the send thread's last drain still goes out; but the shutdown
// is for good, so a socket once shut is never read again (ReadShut). An
// eventfd paces the retries after a persistent receive error
// (PauseAfterError) and is cut short by the same wake-up.
//
// Threads: Receive, PauseAfterError and ClearWake on the receive thread only
// (the batch is its own); Send, Wake and ReadShut on any thread. Owns the
// batch buffers and the eventfd; borrows the socket, which its endpoint owns
// and closes after both threads are joined.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace media {

// Longest datagram the receive thread reads; longer ones are dropped.
inline constexpr uint32_t kReceiveBufferSize = 32000;

// Longest batch one read takes.
inline constexpr uint32_t kReceiveBatch = 16;

// How many datagrams the next read asks for: a whole batch while reads find
// more than one waiting, one at a time after a batch read found a lone
// datagram, with a whole batch again (a probe) after kProbeEvery single
// reads. A probe that finds a lone datagram costs more than a single read of
// it, so while probes keep finding one the single reads between them double,
// up to kProbeEveryMost; a read that finds several brings back the shortest
// spacing. Receive thread only.
class ReadSize {
 public:
  static constexpr uint32_t kProbeEvery = 8;
  static constexpr uint32_t kProbeEveryMost = 64;
  uint32_t Next() const;
  // A read that asked for asked datagrams answered got (at least one).
  void Got(uint32_t asked, uint32_t got);

 private:
  bool batching_ = true;                 // the last batch read found several
  uint32_t probe_every_ = kProbeEvery;   // single reads before the next probe
  uint32_t single_reads_ = kProbeEvery;  // single reads since the last batch read
};

class DatagramIo {
 public:
  DatagramIo();
  ~DatagramIo();
  DatagramIo(const DatagramIo&) = delete;
  DatagramIo& operator=(const DatagramIo&) = delete;

  // The wake descriptor could be made: without it the error back-off could
  // not be cut short by a stop.
  bool Ready() const { return wake_fd_ >= 0; }

  // The next datagram of socket fd: its full length (above kReceiveBufferSize
  // when it was truncated) with *data at its bytes in the batch (valid until
  // the next call), or -1 with *error set. When a batch is used up, the next
  // read waits for the first datagram and takes the others that wait.
  long Receive(int fd, const uint8_t** data, sockaddr_in* source, int* error);
  // Sends one datagram: the bytes sent, or -1 with *error set (EAGAIN: the
  // socket would have blocked, which only a call with may_block false
  // answers).
  static long Send(int fd, const sockaddr_in& to, const uint8_t* data, uint32_t length, bool may_block,
                   int* error);

  // Ends the receive thread's wait in PauseAfterError and, when a reader
  // runs, in fd's read (shutting fd for reading).
  void Wake(int fd, bool reader_running);
  // A Wake has shut the socket for reading: a reader would find every read
  // ended at once.
  bool ReadShut() const { return read_shut_.load(); }
  // Forgets a wake-up left by an earlier stop.
  void ClearWake();
  // Waits up to timeout_ms, or until Wake.
  void PauseAfterError(int timeout_ms);

 private:
  void SetUpBatch();
  // Reads one datagram into the first slot: 1, or -1 with errno set.
  int ReadOne(int fd);

  int wake_fd_ = -1;
  std::atomic<bool> read_shut_{false};
  ReadSize read_size_;
  std::vector<uint8_t> batch_;
  std::vector<mmsghdr> batch_headers_;
  std::vector<iovec> batch_vectors_;
  std::vector<sockaddr_in> batch_sources_;
  uint32_t batch_count_ = 0;
  uint32_t batch_next_ = 0;
};

}  // namespace media
