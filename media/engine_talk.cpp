#include "media/engine_talk.h"

#include <string>

#include "media/voice/outgoing_transaction.h"
#include "media/session.h"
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
  uint8_t extension[kTalkExtensionBytes];
  BuildTalkExtension(extension, own_user_id, peer_id, flag, 0);
  extension[9] = 0;  // this form carries the flag alone, no talk kind
  return session->CreateOutgoingWithExtension(ssrc, extension, kTalkExtensionBytes, TalkExtensionProfile(own_user_id));
}

int SetTalkOption(Session* session, uint32_t ssrc, int32_t value) {
  if (session == nullptr) return -1;
  return session->SetOutgoingOption(ssrc, value) == kSessionDone ? 0 : -2;
}

}  // namespace media
