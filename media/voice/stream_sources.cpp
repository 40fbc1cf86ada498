#include "media/voice/stream_sources.h"

namespace media {

std::atomic<int> StreamPlayCallback::last_finished_key_{0};

void StreamPlayCallback::OnPlayFinished(int key, const StreamPlayStats*) { last_finished_key_.store(key); }

StreamPlayCallback& StreamPlayCallback::Instance() {
  static StreamPlayCallback instance;
  return instance;
}

int StreamPlayCallback::LastFinishedKey() { return last_finished_key_.load(); }

}  // namespace media
