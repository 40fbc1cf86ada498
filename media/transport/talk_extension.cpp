/*
 * Converts the 12-byte talk header extension between its wire bytes and TalkExtension fields,
 * reading only the whole words present.
 */
#include "media/transport/talk_extension.h"

#include <algorithm>

#include "media/transport/byte_order.h"
#include "media/transport/rtpobject.h"

namespace media {

std::optional<TalkExtension> TalkExtension::Read(const RTPObject& rtp) {
  // Any HasExtension answer but exactly 1, or absent data, counts as no extension.
  if (rtp.HasExtension() != 1 || rtp.ExtensionData() == nullptr) return std::nullopt;
  return Read(rtp.ExtensionData(), rtp.ExtensionLength());
}

TalkExtension TalkExtension::Read(const uint8_t* data, uint32_t length) {
  TalkExtension t;
  // Only whole words count, capped at three: 10 bytes give 2 words, so talker and peer are read
  // and the flag word stays 0. Null data gives 0 words.
  t.words = data != nullptr ? std::min(length / 4, kTalkExtensionWords) : 0;
  if (t.HasTalker()) t.talker_id = LoadBe32(data);
  if (t.HasPeer()) t.peer_id = LoadBe32(data + 4);
  if (t.HasFlagWord()) {
    const uint32_t word = LoadLe32(data + 8);
    t.group_flag = static_cast<uint8_t>(word & 0xFF);
    t.talk_kind = static_cast<uint8_t>((word >> 8) & 0x0F);
    t.upper_kind = static_cast<uint8_t>((word >> 12) & 0x0F);
  }
  return t;
}

void TalkExtension::Write(uint8_t out[kTalkExtensionBytes]) const {
  StoreBe32(out, talker_id);
  StoreBe32(out + 4, peer_id);
  StoreLe32(out + 8, group_flag | (static_cast<uint32_t>(talk_kind) & 0x0F) << 8 |
                         (static_cast<uint32_t>(upper_kind) & 0x0F) << 12);
}

}  // namespace media
