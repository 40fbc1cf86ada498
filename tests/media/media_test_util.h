// Small fakes shared by the media engine's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/transport/media_clock.h"
#include "media/transport/ioqueue_roles.h"
#include "media/transport/memorypool.h"
#include "media/transport/rtpobject.h"
#include "media/transport/rtpprotocol.h"
#include "media/shell_hooks.h"
#include "media/transport/transmittable.h"
#include "tests/support/wait_until.h"

namespace media_test {

// A clock the test sets; installed for the life of the object.
class FakeMediaClock : public media::MediaClock {
 public:
  FakeMediaClock() { media::InstallMediaClock(this); }
  ~FakeMediaClock() override { media::InstallMediaClock(nullptr); }

  void RealTime(int64_t* seconds, int64_t* nanoseconds) override {
    std::lock_guard<std::mutex> lock(mu_);
    *seconds = seconds_;
    *nanoseconds = nanoseconds_;
  }
  int64_t MonotonicMs() override {
    std::lock_guard<std::mutex> lock(mu_);
    return monotonic_ms_;
  }
  void SetRealTime(int64_t seconds, int64_t nanoseconds) {
    std::lock_guard<std::mutex> lock(mu_);
    seconds_ = seconds;
    nanoseconds_ = nanoseconds;
  }
  void SetMonotonicMs(int64_t ms) {
    std::lock_guard<std::mutex> lock(mu_);
    monotonic_ms_ = ms;
  }
  void AdvanceSeconds(int64_t s) { AdvanceMs(s * 1000); }
  // Both clocks move on by ms.
  void AdvanceMs(int64_t ms) {
    std::lock_guard<std::mutex> lock(mu_);
    monotonic_ms_ += ms;
    const int64_t ns = nanoseconds_ + (ms % 1000) * 1000000;
    seconds_ += ms / 1000 + ns / 1000000000;
    nanoseconds_ = ns % 1000000000;
  }

 private:
  std::mutex mu_;
  int64_t seconds_ = 1700000000;
  int64_t nanoseconds_ = 0;
  int64_t monotonic_ms_ = 1000000;
};

// Records the engine's calls into the shell; installed for the life of the object.
class RecordingShellHooks : public media::ShellHooks {
 public:
  struct TalkerCall {
    uint8_t flag;
    uint32_t talker_id;
    uint32_t second_word;
    uint32_t ssrc;
    bool operator==(const TalkerCall&) const = default;
  };
  RecordingShellHooks() { media::InstallShellHooks(this); }
  ~RecordingShellHooks() override { media::InstallShellHooks(nullptr); }

  void NotifyTalkerFromMedia(uint8_t flag, uint32_t talker_id, uint32_t second_word, uint32_t ssrc) override {
    std::lock_guard<std::mutex> lock(mu_);
    talkers_.push_back({flag, talker_id, second_word, ssrc});
    cv_.notify_all();
  }
  void SignalLinkLost(const media::MediaLink& link) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lost_links_.push_back(link);
    }
    link_lost_.fetch_add(1);
  }
  std::vector<media::MediaLink> LostLinks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lost_links_;
  }

  std::vector<TalkerCall> Talkers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return talkers_;
  }
  bool WaitForTalkers(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return talkers_.size() >= n; });
  }
  int LinkLost() const { return link_lost_.load(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<TalkerCall> talkers_;
  std::vector<media::MediaLink> lost_links_;
  std::atomic<int> link_lost_{0};
};

// A queue matcher that answers the same to every item.
class FixedMatcher : public media::ExternalMatcher {
 public:
  explicit FixedMatcher(int answer) : answer_(answer) {}
  int Match(media::Transmittable*) override { return answer_; }

 private:
  int answer_;
};

// A pool that counts what it hands out and takes back, per buffer.
class CountingPool : public media::MemoryPool {
 public:
  uint8_t* Alloc(uint32_t size) override {
    uint8_t* p = media::HeapAlloc(size);
    std::lock_guard<std::mutex> lock(mu_);
    ++allocs_;
    live_.insert(p);
    return p;
  }
  void Free(uint8_t* buffer) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++frees_;
      if (live_.erase(buffer) == 0) ++foreign_frees_;
    }
    media::HeapFree(buffer);
  }
  int Allocs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return allocs_;
  }
  int Frees() const {
    std::lock_guard<std::mutex> lock(mu_);
    return frees_;
  }
  // Buffers given back that this pool never handed out (or twice).
  int ForeignFrees() const {
    std::lock_guard<std::mutex> lock(mu_);
    return foreign_frees_;
  }

 private:
  mutable std::mutex mu_;
  int allocs_ = 0;
  int frees_ = 0;
  int foreign_frees_ = 0;
  std::set<uint8_t*> live_;
};

// RTP as the engine speaks it, except that received packets live in buffers of
// a counting pool, so that a test sees each one released exactly once.
class CountingRtpProtocol : public media::EptProtocol {
 public:
  explicit CountingRtpProtocol(CountingPool* pool, bool fail_create = false)
      : media::EptProtocol(1, media::kRtpProtocolId), pool_(pool), fail_create_(fail_create) {}
  int Encode(media::ProtoObject* p, uint8_t* out, uint32_t* size) const override {
    return media::GlobalRtpProtocol.Encode(p, out, size);
  }
  int Decode(media::ProtoObject* p, const uint8_t* data, uint32_t length) const override {
    return media::GlobalRtpProtocol.Decode(p, p->Buffer(), length);
  }
  int IsMine(const uint8_t* data, uint32_t length) const override {
    return media::GlobalRtpProtocol.IsMine(data, length);
  }
  media::ProtoObject* CreatePacket(uint8_t* data, uint32_t length) const override {
    if (fail_create_) return nullptr;
    uint8_t* copy = pool_->Alloc(length);
    std::memcpy(copy, data, length);
    media::HeapFree(data);
    return new media::BuiltRtpObject(copy, length, pool_);
  }
  void DestroyPacket(media::ProtoObject* p) const override { media::GlobalRtpProtocol.DestroyPacket(p); }

 private:
  CountingPool* pool_;
  bool fail_create_;
};

inline sockaddr_in Ipv4(const char* dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &a.sin_addr);
  return a;
}

// A UDP port that was free a moment ago.
inline uint16_t FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Ipv4("0.0.0.0", 0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Binds a not yet bound socket to a port the system picks on all addresses
// (atomically: no other process can take it in between) and answers it.
inline uint16_t BindAnyPort(int fd) {
  sockaddr_in a = Ipv4("0.0.0.0", 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 0;
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Fields of an RTP datagram for building test input.
struct RtpSpec {
  uint8_t payload_type = 96;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0x01020304;
  uint16_t profile = 0;
  std::vector<uint32_t> extension;  // words, written big-endian
  bool raw_extension = false;       // extension bytes as given in raw_ext
  std::vector<uint8_t> raw_ext;
  uint32_t payload_length = 4;
};

inline std::vector<uint8_t> RtpDatagram(const RtpSpec& s) {
  std::vector<uint8_t> d;
  const bool ext = !s.extension.empty() || s.raw_extension;
  d.push_back(static_cast<uint8_t>(0x80 | (ext ? 0x10 : 0)));
  d.push_back(static_cast<uint8_t>((s.marker ? 0x80 : 0) | s.payload_type));
  d.push_back(static_cast<uint8_t>(s.sequence >> 8));
  d.push_back(static_cast<uint8_t>(s.sequence));
  for (int i = 3; i >= 0; --i) d.push_back(static_cast<uint8_t>(s.timestamp >> (8 * i)));
  for (int i = 3; i >= 0; --i) d.push_back(static_cast<uint8_t>(s.ssrc >> (8 * i)));
  if (ext) {
    d.push_back(static_cast<uint8_t>(s.profile >> 8));
    d.push_back(static_cast<uint8_t>(s.profile));
    if (s.raw_extension) {
      const size_t words = s.raw_ext.size() / 4;
      d.push_back(static_cast<uint8_t>(words >> 8));
      d.push_back(static_cast<uint8_t>(words));
      d.insert(d.end(), s.raw_ext.begin(), s.raw_ext.end());
    } else {
      d.push_back(static_cast<uint8_t>(s.extension.size() >> 8));
      d.push_back(static_cast<uint8_t>(s.extension.size()));
      for (uint32_t w : s.extension) {
        for (int i = 3; i >= 0; --i) d.push_back(static_cast<uint8_t>(w >> (8 * i)));
      }
    }
  }
  for (uint32_t i = 0; i < s.payload_length; ++i) d.push_back(static_cast<uint8_t>(i));
  return d;
}

// The talk header extension: talker id, peer id, then flag | kind << 8 (LE).
inline std::vector<uint32_t> TalkExtension(uint32_t talker, uint32_t peer, uint8_t flag) {
  return {talker, peer, (static_cast<uint32_t>(flag) << 24) | (1u << 16)};
}

// A general-heap copy of a datagram, as the receive thread hands it to Dispatch.
inline uint8_t* HeapCopy(const std::vector<uint8_t>& d) {
  uint8_t* p = media::HeapAlloc(static_cast<uint32_t>(d.size()));
  std::memcpy(p, d.data(), d.size());
  return p;
}

// How long a test waits for what it expects before it calls it a fault (the
// suite's one deadline), and the wait itself: every wait returns as soon as
// what it waits for has happened.
inline constexpr std::chrono::milliseconds kFaultTimeout = testing_support::kPatience;

template <typename Cond>
bool Eventually(Cond cond, std::chrono::milliseconds timeout = kFaultTimeout) {
  return testing_support::WaitUntil(cond, timeout);
}

// The kernel's id of the calling thread, for the two below.
inline pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The scheduling state of thread tid of this process ('R' running, 'S'
// asleep in a wait, 'D' in an uninterruptible one, ...); 0 once it has ended.
inline char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "tid (name) S ...": the name may hold anything, the state follows its last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  const char state = text[close + 2];
  return state == 'Z' || state == 'X' ? 0 : state;
}

// True while thread tid sleeps in a wait (a lock, a condition, a futex): it
// cannot go on until something wakes it.
inline bool ThreadIsWaiting(pid_t tid) {
  const char state = ThreadState(tid);
  return state == 'S' || state == 'D';
}

}  // namespace media_test
