// TalkExtension: the talk header extension that every voice packet of a talk
// carries in its RTP header extension, as one value with named fields. The
// talk's sender writes it (StartTalk); the endpoint's receive dispatch reads
// it to report talkers; a talk's receive queue reads it for its statistics.
//
// Layout (3 words, 12 bytes):
//   0..3   talker's user id, big-endian
//   4..7   peer or group id of the call, big-endian
//   8..11  one little-endian word: group flag in bits 0-7 (1 group or
//          temporary group call, 0 single call), talk kind in bits 8-11,
//          bits 12-15 a nibble senders leave 0, the rest 0
//
// Reading: each field is read only when the extension holds its word, so a
// short extension is never read past its end; a field it does not hold reads
// 0. A packet names a talker (to the shell or to a talk that reports its own
// talkers) only when it carries the whole extension: a report carries all of
// its words.
//
// A plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace media {

class RTPObject;

inline constexpr uint32_t kTalkExtensionBytes = 12;
inline constexpr uint32_t kTalkExtensionWords = kTalkExtensionBytes / 4;

struct TalkExtension {
  uint32_t talker_id = 0;   // word 0
  uint32_t peer_id = 0;     // word 1: the peer or group id of the call
  uint8_t group_flag = 0;   // word 2, bits 0-7
  uint8_t talk_kind = 0;    // word 2, bits 8-11
  uint8_t upper_kind = 0;   // word 2, bits 12-15
  // Whole words the extension held, at most kTalkExtensionWords.
  uint32_t words = kTalkExtensionWords;

  bool HasTalker() const { return words >= 1; }
  bool HasPeer() const { return words >= 2; }
  bool HasFlagWord() const { return words >= 3; }
  // All three words: what names a talker.
  bool IsWhole() const { return words >= kTalkExtensionWords; }

  // The extension of a packet, or nothing when it carries none.
  static std::optional<TalkExtension> Read(const RTPObject& rtp);
  // The extension in length bytes of data (each field only when held).
  static TalkExtension Read(const uint8_t* data, uint32_t length);
  // Writes the whole extension (the kind nibbles cut to 4 bits).
  void Write(uint8_t out[kTalkExtensionBytes]) const;
};

}  // namespace media
