/*
 * Sets the encoded flag. Only flag 1 with a non-zero length up to 65535 stores the length; a
 * longer length clears the flag.
 */
#include "media/transport/protoobject.h"

namespace media {

void ProtoObject::SetEncoded(int32_t flag, uint32_t datagram_length) {
  if (flag == 1 && datagram_length > kMaxDatagramBytes) {
    encoded_ = 0;
    return;
  }
  encoded_ = flag == 1 ? 1 : 0;
  if (flag == 1 && datagram_length != 0) datagram_length_ = static_cast<uint16_t>(datagram_length);
}

}  // namespace media
