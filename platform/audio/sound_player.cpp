#include "platform/audio/sound_player.h"

#include <algorithm>
#include <mutex>

#include "platform/audio/backend.h"
#include "platform/audio/wav_file.h"

namespace audio {
namespace {

// One playing sound; its callbacks run on the device thread.
struct Playing {
  std::mutex mu;
  PlaybackDevice* device = nullptr;
  std::shared_ptr<const LoadedSound> sound;
  size_t pos = 0;
  size_t block = 0;
  bool loop = false;

  // Queues the next block (mu held); nothing at the end of a sound played once.
  void WriteNext() {
    const std::vector<uint8_t>& samples = sound->samples;
    if (pos >= samples.size()) {
      if (!loop) return;
      pos = 0;
    }
    const size_t n = std::min(block, samples.size() - pos);
    device->Write(samples.data() + pos, static_cast<uint32_t>(n));
    pos += n;
  }

  bool Done() {
    std::lock_guard<std::mutex> h(mu);
    return !loop && pos >= sound->samples.size();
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

std::shared_ptr<const LoadedSound> LoadSound(const std::string& path) {
  auto sound = std::make_shared<LoadedSound>();
  if (!ReadWav(path, &sound->format, &sound->samples) || sound->samples.empty()) return nullptr;
  return sound;
}

bool PlaySoundAsync(std::shared_ptr<const LoadedSound> sound, bool loop) {
  std::lock_guard<std::mutex> hold(g_mu);
  StopLocked();
  if (!sound || sound->samples.empty()) return false;
  auto playing = std::make_shared<Playing>();
  playing->sound = std::move(sound);
  playing->loop = loop;
  const BlockFormat& format = playing->sound->format;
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

bool PlaySoundAsync(const std::string& path, bool loop) { return PlaySoundAsync(LoadSound(path), loop); }

bool SoundPlaying() {
  std::lock_guard<std::mutex> hold(g_mu);
  return g_playing != nullptr && !g_playing->Done();
}

void StopSound() {
  std::lock_guard<std::mutex> hold(g_mu);
  StopLocked();
}

}  // namespace audio
