/*
 * Opens the library once through call_once in Preload, with RTLD_NOW so that unresolved symbols
 * fail at the open itself, and Function looks symbols up with dlsym after Preload.
 */
#include "platform/sys/lazy_library.h"

#include <dlfcn.h>

#include "platform/sys/log.h"

namespace sys {

bool LazyLibrary::Preload() {
  std::call_once(opened_, [this] {
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      Log(LogLevel::Error, "console", "cannot load %s: %s", soname_, why ? why : "unknown reason");
    }
  });
  return handle_ != nullptr;
}

void* LazyLibrary::Function(const char* name) {
  if (!Preload()) return nullptr;
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) Log(LogLevel::Error, "console", "%s has no function %s", soname_, name);
  return address;
}

}  // namespace sys
