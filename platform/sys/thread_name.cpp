/*
 * Copies at most 15 bytes, zero-terminated, so pthread_setname_np gets a name the kernel keeps.
 */
#include "platform/sys/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace sys {

void NameThisThread(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name, sizeof(cut) - 1);
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace sys
