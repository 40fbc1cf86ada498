// A shared library the program calls into but does not load at its start.
// Every library named on the link line is mapped and relocated before main;
// the ones only a later action needs (the video codec chain, some fifty
// libraries, for a video call) would add their whole loading to the time
// before the first window. A LazyLibrary is opened by its soname at the
// first lookup of one of its functions (or by Preload, to pay for it at a
// moment of the caller's choosing), and stays open for the process.
//
// Any thread; the library is opened once (std::call_once). A library that
// cannot be opened is logged once at error level with the loader's reason;
// its functions are then missing (nullptr), and the caller's forwarders
// report the function's own failure value.
#pragma once

#include <mutex>

namespace sys {

class LazyLibrary {
 public:
  // soname: the file name the loader looks up, with its major version
  // (e.g. "libavcodec.so.59"); must outlive the object (a literal).
  explicit LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Opens the library now if it is not open yet; whether it is open.
  bool Preload();

  // The address of one of the library's functions; nullptr when the
  // library cannot be opened or has no such function (logged).
  void* Function(const char* name);

 private:
  const char* const soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
};

}  // namespace sys
