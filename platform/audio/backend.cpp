/*
 * Picks the process's single audio backend: one a test has installed, or else one built once from
 * the PELMORA_AUDIO choice and kept for the life of the process. CreateBackend parses the choice
 * string, and CurrentBackend falls back to ALSA's default PCM when that string names no backend.
 */
#include "platform/audio/backend.h"


#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/audio/alsa_backend.h"
#include "platform/audio/paced_backends.h"
#include "platform/sys/user_folders.h"

namespace audio {
namespace {

// Set by InstallBackend and read by CurrentBackend from any thread; the backend it points to is
// not owned here.
std::atomic<AudioBackend*> g_installed{nullptr};

}  // namespace

std::string DefaultPlaybackFile() {
  const std::filesystem::path dir = sys::ConsoleFolder(sys::UserFolderKind::kData);
  return dir.empty() ? std::string() : (dir / "played.wav").string();
}

std::unique_ptr<AudioBackend> CreateBackend(const std::string& choice, PaceClock* clock) {
  if (choice.empty() || choice == "alsa") return std::make_unique<AlsaBackend>();
  // rfind(prefix, 0) == 0 tests for a prefix; "alsa:hw:1" opens the PCM named "hw:1".
  if (choice.rfind("alsa:", 0) == 0) return std::make_unique<AlsaBackend>(choice.substr(5));
  if (choice == "null") return std::make_unique<NullBackend>(clock);
  if (choice.rfind("file:", 0) == 0) {
    const std::string rest = choice.substr(5);
    const size_t comma = rest.find(',');
    const std::string capture = rest.substr(0, comma);
    // Without a comma, as in "file:in.wav", capture reads in.wav and playback goes to the default
    // file, whose folder is made first; "file:in.wav,out.wav" names both.
    const bool by_default = comma == std::string::npos;
    const std::string playback = by_default ? DefaultPlaybackFile() : rest.substr(comma + 1);
    if (by_default) sys::MakePrivateFolders(std::filesystem::path(playback).parent_path());
    return std::make_unique<FileBackend>(capture, playback, clock);
  }
  return nullptr;
}

AudioBackend& CurrentBackend() {
  // The acquire load pairs with InstallBackend's release store, so a backend fully built before it
  // was installed is seen whole.
  if (AudioBackend* b = g_installed.load(std::memory_order_acquire)) return *b;
  // Never destroyed: the process-wide capture thread and players may still
  // use the device while the process's statics go.
  static AudioBackend* from_env = [] {
    const char* choice = std::getenv("PELMORA_AUDIO");
    auto b = CreateBackend(choice != nullptr ? choice : "");
    // A choice naming no backend falls back to ALSA's default PCM; release hands the object to a
    // raw pointer that nothing deletes.
    return (b ? std::move(b) : CreateBackend("")).release();
  }();
  return *from_env;
}

void InstallBackend(AudioBackend* backend) { g_installed.store(backend, std::memory_order_release); }

}  // namespace audio
