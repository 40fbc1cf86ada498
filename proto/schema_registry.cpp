#include "proto/schema_registry.h"

#include <atomic>

#include <google/protobuf/stubs/common.h>

namespace ptt_schema {

void Shutdown() {
  // The runtime frees its registered objects on the first call; a second
  // shutdown must never reach it.
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  google::protobuf::ShutdownProtobufLibrary();
}

}  // namespace ptt_schema
