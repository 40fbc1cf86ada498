// The size of this machine's memory pages, read from the system once. Any
// thread may ask.
#pragma once

#include <unistd.h>

#include <cstdint>

namespace sys {

inline uint32_t PageBytes() {
  static const auto page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace sys
