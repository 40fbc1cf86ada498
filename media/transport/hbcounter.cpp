/*
 * Resend sends the packet of the counter's own descriptor through the endpoint and checks both
 * timestamps for a lost link. CreditReply refreshes the reply time. The retry counter adds a
 * deadline that grows by one tick per retry, up to max_retries_.
 */
#include "media/transport/hbcounter.h"

#include "media/transport/endpoint.h"
#include "media/transport/media_clock.h"
#include "media/shell_hooks.h"

namespace media {

HBIntervalCounter::HBIntervalCounter(EndPoint* endpoint, const EptHeartBeat& heartbeat)
    : heartbeat_(heartbeat), endpoint_(endpoint) {
  // Both times start at now, so a fresh counter needs more than 80 whole seconds before its first
  // link-lost signal.
  last_reply_ms_ = last_send_ms_ = MonotonicMs();
}

int HBIntervalCounter::OnTick(uint32_t ticks) { return ticks < interval_ ? kTickContinue : kTickRestart; }

void HBIntervalCounter::Reset() { Resend(); }

void HBIntervalCounter::Resend() {
  const uint8_t* packet = nullptr;
  uint32_t length = 0;
  // Without a packet nothing is sent or counted, but the link-lost check still runs and the send
  // time is still updated.
  if (heartbeat_.GetPacket(&packet, &length) == 0) {
    heartbeat_.CountSend();
    if (endpoint_ != nullptr) endpoint_->SendTo(heartbeat_.Address(), heartbeat_.Port(), packet, length);
  }
  const int64_t now = MonotonicMs();
  const auto whole_seconds_since = [now](int64_t then_ms) { return (now - then_ms) / 1000; };
  // Integer division floors the result: 80.9 s gives 80, which is not more than 80, while 81.0 s
  // gives 81 and signals.
  if (whole_seconds_since(last_send_ms_) > kLinkLostAfterSeconds ||
      whole_seconds_since(last_reply_ms_) > kLinkLostAfterSeconds) {
    SignalLinkLost(heartbeat_.Link());
    last_reply_ms_ = now;  // the next signal needs another full interval without a reply
  }
  last_send_ms_ = now;
}

void HBIntervalCounter::CreditReply() {
  heartbeat_.CountReply();
  HeartbeatReplyCallback(heartbeat_.Address());
  last_reply_ms_ = MonotonicMs();
}

HBTimeOutRetryCounter::HBTimeOutRetryCounter(EndPoint* endpoint, const EptHeartBeat& heartbeat,
                                             int32_t max_retries)
    : HBIntervalCounter(endpoint, heartbeat), max_retries_(max_retries) {}

void HBTimeOutRetryCounter::SetInterval(uint32_t ticks) {
  interval_ = ticks;
  deadline_ = ticks;
}

void HBTimeOutRetryCounter::Reset() {
  SetTicks(0);
  retries_ = 0;
  deadline_ = interval_;
  HBIntervalCounter::Reset();
}

int HBTimeOutRetryCounter::OnTick(uint32_t ticks) {
  if (deadline_ == 0) return kTickRestart;
  if (ticks < deadline_) return kTickContinue;
  // Retries only while the last reply is older than the last send; with an interval of 4, the
  // deadlines run 4, 5, 6 and so on.
  if (last_reply_ms_ < last_send_ms_ && static_cast<int32_t>(retries_) < max_retries_) {
    Resend();
    ++retries_;
    ++deadline_;  // each retry waits one tick longer
    return kTickRemoveReadd;
  }
  if (static_cast<int32_t>(retries_) >= max_retries_) {
    // A deadline of 0 parks the counter, so every later tick restarts, until Reset or SetInterval
    // sets it again.
    deadline_ = 0;
    retries_ = 0;
    HeartbeatTimeoutCallback();
  }
  return kTickRestart;
}

}  // namespace media
