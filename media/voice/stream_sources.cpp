#include "media/voice/stream_sources.h"

namespace media {

std::atomic<int> StreamPlayCallback::last_finished_key_{0};

void StreamPlayCallback::OnPlayFinished(int key, const StreamPlayStats*) { last_finished_key_.store(key); }

StreamPlayCallback& StreamPlayCallback::Instance() {
  // Never destroyed, like the scheduler that calls it: the scheduler's
  // thread may still retire a source while the process's statics go.
  static auto* instance = new StreamPlayCallback();
  return *instance;
}

int StreamPlayCallback::LastFinishedKey() { return last_finished_key_.load(); }

}  // namespace media
