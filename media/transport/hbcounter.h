// Heartbeat counters: one per heartbeat destination of an endpoint.
//
// A counter holds its own copy of the heartbeat descriptor, counts the
// heartbeats asked for and not yet acknowledged (pending), and re-sends the
// heartbeat on every reset. A reset that finds more than 80 seconds since the
// last reply (or the previous link-lost signal, or the first send), or since
// the previous re-send, signals the shell that the media link is lost.
//
// Times are on the monotonic clock (media_clock.h): a wall-clock step neither
// fakes nor hides a lost link.
//
// Counters belong to their endpoint and are used only under its heartbeat
// lock: sends on the session-opening thread, resets on the shell's keep-alive
// thread, replies on the endpoint's receive thread.
#pragma once

#include <cstdint>

#include "media/transport/heartbeat.h"
#include "media/transport/tickmanager.h"

namespace media {

class EndPoint;

// Whole seconds without a reply (or re-send) after which a reset signals the
// loss of the media link. Counted in whole seconds: the keep-alive's resets
// come a little more than 20 s apart, and the fourth silent one (80.00x s)
// is not yet more than 80 seconds.
inline constexpr int64_t kLinkLostAfterSeconds = 80;
// Re-send interval of a heartbeat, in milliseconds.
inline constexpr uint32_t kHeartbeatIntervalMs = 20000;
// Retries of every heartbeat counter.
inline constexpr int32_t kHeartbeatMaxRetries = 5;

class HBIntervalCounter : public TickCounter {
 public:
  // Copies heartbeat; pending 1; last reply = last send = now.
  HBIntervalCounter(EndPoint* endpoint, const EptHeartBeat& heartbeat);

  int OnTick(uint32_t ticks) override;
  virtual void SetInterval(uint32_t ticks) { interval_ = ticks; }
  virtual void Reset();

  // Sends the heartbeat again and raises the link-lost signal when due.
  void Resend();
  // A reply arrived: reply count + 1, the reply hook, last reply = now.
  void CreditReply();

  const EptHeartBeat& Heartbeat() const { return heartbeat_; }
  EptHeartBeat& MutableHeartbeat() { return heartbeat_; }
  uint32_t Interval() const { return interval_; }
  uint16_t Pending() const { return pending_; }
  void SetPending(uint16_t pending) { pending_ = pending; }
  int64_t LastReplyMs() const { return last_reply_ms_; }
  int64_t LastSendMs() const { return last_send_ms_; }

 protected:
  uint32_t interval_ = 0;
  EptHeartBeat heartbeat_;
  int64_t last_reply_ms_;
  int64_t last_send_ms_;
  EndPoint* endpoint_;
  uint16_t pending_ = 1;
};

class HBTimeOutRetryCounter : public HBIntervalCounter {
 public:
  HBTimeOutRetryCounter(EndPoint* endpoint, const EptHeartBeat& heartbeat, int32_t max_retries);

  // Would retry while replies lag behind sends; no manager ever ticks it.
  int OnTick(uint32_t ticks) override;
  void SetInterval(uint32_t ticks) override;
  void Reset() override;

  uint32_t Deadline() const { return deadline_; }
  uint32_t Retries() const { return retries_; }

 private:
  uint32_t deadline_ = 0;
  uint32_t retries_ = 0;
  int32_t max_retries_;
};

}  // namespace media
