#include "media/engine_talk.h"

#include <string>
#include <thread>

#include "media/voice/outgoing_transaction.h"
#include "media/session.h"
#include "media/voice/stream_scheduler.h"
#include "media/voice/talk_config.h"

namespace media {

uint32_t StartTalk(Session* session, uint32_t ssrc, uint32_t own_user_id, uint32_t peer_id, uint8_t group_flag,
                   int32_t talk_type, int32_t quality, const char* called) {
  if (session == nullptr) return 0;
  // Copied by the transaction: it need only live for this call.
  uint8_t extension[kTalkExtensionBytes];
  BuildTalkExtension(extension, own_user_id, peer_id, group_flag, talk_type);
  TalkConfig config;
  BuildTalkConfig(&config, ssrc, extension, kTalkExtensionBytes, TalkExtensionProfile(peer_id), talk_type, quality);
  return session->CreateOutgoing(config, static_cast<int32_t>(own_user_id), called != nullptr ? called : "");
}

int CheckTalk(Session* session, uint32_t ssrc) {
  if (session == nullptr) return -1;
  return TalkFailure(ssrc);
}

int StopTalk(Session* session, uint32_t ssrc) {
  if (session == nullptr) return -1;
  return session->StopOutgoing(ssrc) == kSessionDone ? 0 : -2;
}

uint32_t StartTalkWithExtension(Session* session, uint32_t ssrc, uint32_t own_user_id, uint32_t peer_id,
                                uint8_t flag) {
  if (session == nullptr) return 0;
  // This form carries the flag alone, no talk kind.
  TalkExtension fields;
  fields.talker_id = own_user_id;
  fields.peer_id = peer_id;
  fields.group_flag = flag;
  uint8_t extension[kTalkExtensionBytes];
  fields.Write(extension);
  return session->CreateOutgoingWithExtension(ssrc, extension, kTalkExtensionBytes, TalkExtensionProfile(own_user_id));
}

int SetTalkOption(Session* session, uint32_t ssrc, int32_t value) {
  if (session == nullptr) return -1;
  return session->SetOutgoingOption(ssrc, value) == kSessionDone ? 0 : -2;
}

bool WaitTalkSent(std::chrono::milliseconds limit) {
  // The scheduler's worker walks a released talk to its end on its own
  // passes and tells nobody, so this looks every few milliseconds. The talk
  // is let go by a pass once its send queue has ended, and deleted by that
  // pass after it released the lock; the deletion waits for the endpoint's
  // send of the last end packet. A pass that ends after the talk was seen
  // gone has therefore sent it.
  StreamScheduler& scheduler = StreamScheduler::Instance();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto wait = [&deadline] {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  };
  auto held = [&scheduler] {
    bool any = false;
    scheduler.WithRecordSource([&any](StreamRecordSource* source) { any = source != nullptr; });
    return any;
  };
  while (held()) {
    if (!wait()) return false;
  }
  const uint64_t passes = scheduler.PassCount();
  scheduler.Wake();
  while (scheduler.IsRunning() && scheduler.PassCount() <= passes) {
    if (!wait()) return false;
  }
  return true;
}

}  // namespace media
