#include "media/transport/memorypool.h"

#include <cstdlib>
#include <type_traits>

namespace media {

constinit SimpleMemoryPool SessionPacketPool;
constinit SimpleMemoryPool VideoPacketPool;
static_assert(std::is_trivially_destructible_v<SimpleMemoryPool>, "the process-wide pools are never torn down");

uint8_t* HeapAlloc(uint32_t size) {
  // malloc(0) may answer null or a unique pointer; ask for at least one byte so
  // that a zero-length block is still a block that can be freed.
  return static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
}

void HeapFree(uint8_t* buffer) { std::free(buffer); }

uint8_t* SimpleMemoryPool::Alloc(uint32_t size) { return HeapAlloc(size); }

void SimpleMemoryPool::Free(uint8_t* buffer) { HeapFree(buffer); }

}  // namespace media
