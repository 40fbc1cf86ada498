// Media heartbeat descriptors: what keep-alive datagram to send, and where.
//
// The session heartbeat is 16 bytes (big-endian fields):
//   1C 10|11 00 00 | user id | heartbeat value | 00 00 00 1C
// (the second byte is 0x11 when value B is not 0). A media server answers
// with a datagram of exactly 20 bytes whose first byte is 0x1F.
//
// A descriptor is a plain value: copies take their own copy of the packet.
#pragma once

#include <cstdint>
#include <vector>

#include "media/shell_hooks.h"

namespace media {

inline constexpr uint32_t kHeartbeatReplyLength = 20;
inline constexpr uint8_t kHeartbeatReplyFirstByte = 0x1F;

class EptHeartBeat {
 public:
  // address and port in host byte order; packet may be null.
  EptHeartBeat(uint32_t address, uint16_t port, int32_t value_a, int32_t value_b,
               const uint8_t* packet = nullptr, uint32_t length = 0);
  virtual ~EptHeartBeat() = default;
  EptHeartBeat(const EptHeartBeat&) = default;
  EptHeartBeat& operator=(const EptHeartBeat&) = default;

  // Replaces the packet with a copy of length bytes; 0.
  int SetPacket(const uint8_t* packet, uint32_t length);
  // The packet (still owned by the descriptor) and its length; -1 when out is
  // null or no packet is held, else 0.
  virtual int GetPacket(const uint8_t** out, uint32_t* length) const;

  // Whose keep-alive it is (a session's or a video stream's, by key): a
  // lost link is reported with it.
  void SetOwner(LinkKind kind, int32_t key) {
    owner_kind_ = kind;
    owner_key_ = key;
  }
  MediaLink Link() const { return {owner_kind_, owner_key_, address_, port_}; }

  void CountSend() { ++send_count_; }
  void CountReply() { ++reply_count_; }

  uint32_t Address() const { return address_; }
  uint16_t Port() const { return port_; }
  int32_t ValueA() const { return value_a_; }
  int32_t ValueB() const { return value_b_; }
  int32_t SendCount() const { return send_count_; }
  int32_t ReplyCount() const { return reply_count_; }

 private:
  uint32_t address_;
  uint16_t port_;
  std::vector<uint8_t> packet_;
  int32_t value_a_;
  int32_t value_b_;
  int32_t send_count_ = 0;
  int32_t reply_count_ = 0;
  LinkKind owner_kind_ = LinkKind::Session;
  int32_t owner_key_ = 0;
};

// The keep-alive of a media session: user id and heartbeat value (the console
// uses value 20, value A 10, value B 0).
class SessionHeartbeat : public EptHeartBeat {
 public:
  SessionHeartbeat(uint32_t address, uint16_t port, uint32_t user_id, uint32_t heartbeat_value,
                   int32_t value_a, int32_t value_b);
  uint32_t UserId() const { return user_id_; }

 private:
  uint32_t user_id_;
};

// Notification hooks of the engine; they do nothing in this system.
void HeartbeatReplyCallback(uint32_t address);
void HeartbeatTimeoutCallback();

}  // namespace media
