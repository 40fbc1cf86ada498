#include "platform/audio/sound_player.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/backend.h"
#include "platform/audio/wav_file.h"

namespace audio {
namespace {

// One playing sound; its callbacks run on the device thread.
struct Playing {
  std::mutex mu;
  PlaybackDevice* device = nullptr;
  std::vector<uint8_t> samples;
  size_t pos = 0;
  size_t block = 0;
  bool loop = false;

  // Queues the next block (mu held); nothing at the end of a sound played once.
  void WriteNext() {
    if (pos >= samples.size()) {
      if (!loop) return;
      pos = 0;
    }
    const size_t n = std::min(block, samples.size() - pos);
    device->Write(samples.data() + pos, static_cast<uint32_t>(n));
    pos += n;
  }
};

std::mutex g_mu;  // guards g_device and g_playing; never taken by a callback
std::unique_ptr<PlaybackDevice> g_device;
std::shared_ptr<Playing> g_playing;

void StopLocked() {
  if (g_device) g_device->Close();  // no callback runs after this
  g_device.reset();
  g_playing.reset();
}

}  // namespace

bool PlaySoundAsync(const std::string& path, bool loop) {
  std::lock_guard<std::mutex> hold(g_mu);
  StopLocked();
  auto playing = std::make_shared<Playing>();
  BlockFormat format;
  if (!ReadWav(path, &format, &playing->samples) || playing->samples.empty()) return false;
  playing->loop = loop;
  // 100-ms blocks, two in flight so that the sound has no gaps.
  playing->block = static_cast<size_t>(format.sample_rate / 10 * format.BytesPerFrame());
  std::weak_ptr<Playing> weak = playing;
  std::unique_ptr<PlaybackDevice> device;
  if (CurrentBackend().OpenPlayback(format, [weak] {
        if (auto p = weak.lock()) {
          std::lock_guard<std::mutex> h(p->mu);
          p->WriteNext();
        }
      }, &device) != kOk)
    return false;
  {
    std::lock_guard<std::mutex> h(playing->mu);
    playing->device = device.get();
    playing->WriteNext();
    playing->WriteNext();
  }
  g_device = std::move(device);
  g_playing = std::move(playing);
  return true;
}

void StopSound() {
  std::lock_guard<std::mutex> hold(g_mu);
  StopLocked();
}

}  // namespace audio
