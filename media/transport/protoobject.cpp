#include "media/transport/protoobject.h"

namespace media {

ProtoObject::ProtoObject(uint8_t* buffer, uint32_t capacity, MemoryPool* pool)
    : pool_(pool), buffer_(buffer), capacity_(capacity) {}

ProtoObject::~ProtoObject() {
  if (buffer_ != nullptr) {
    if (pool_ != nullptr) {
      pool_->Free(buffer_);
    } else {
      HeapFree(buffer_);
    }
  }
  buffer_ = nullptr;
  capacity_ = 0;
}

void ProtoObject::SetEncoded(int32_t flag, uint32_t datagram_length) {
  encoded_ = static_cast<int8_t>(flag);
  if (flag == 1 && datagram_length != 0) datagram_length_ = datagram_length;
}

}  // namespace media
