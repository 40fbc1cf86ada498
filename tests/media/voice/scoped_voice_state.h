// What a voice test borrows of the process-wide voice engine, held for that
// test alone, so that the program passes run whole as it does case by case:
// the sound card with the audio device manager on it, and the stream
// scheduler's worker. Made and destroyed on the test thread.
#pragma once

#include <gtest/gtest.h>

#include "media/voice/audio_device_manager.h"
#include "media/voice/stream_scheduler.h"
#include "platform/audio/backend.h"
#include "tests/media/media_test_util.h"
#include "tests/support/stream_scheduler_probe.h"

namespace voice_test {

// Installs backend as the process's sound card; the process-wide audio device
// manager is made afresh on it at its next use. On destruction that manager
// goes and the environment's backend is back, so that neither the card nor
// what the manager kept of it (grants, an open or failed device) reaches the
// next test. Borrows backend, which must outlive it; whatever used the
// manager (talks, listens, the scheduler's worker) must be gone first.
class ScopedSoundCard {
 public:
  explicit ScopedSoundCard(audio::AudioBackend* backend) {
    audio::InstallBackend(backend);
    media::AudioDeviceManager::ResetInstanceForTests();
  }
  ~ScopedSoundCard() {
    media::AudioDeviceManager::ResetInstanceForTests();
    audio::InstallBackend(nullptr);
  }
  ScopedSoundCard(const ScopedSoundCard&) = delete;
  ScopedSoundCard& operator=(const ScopedSoundCard&) = delete;
};

// Starts the process-wide stream scheduler's worker. Stop (at the latest the
// destructor) waits until the scheduler holds no talk and no play source,
// since the test's talks ended and its sessions closed, then stops the
// worker: no pass of this test runs into the next one or reads a fake clock
// the test is about to destroy.
class ScopedSchedulerWorker {
 public:
  ScopedSchedulerWorker() { media::StreamScheduler::Instance().Start(); }
  ~ScopedSchedulerWorker() { Stop(); }
  ScopedSchedulerWorker(const ScopedSchedulerWorker&) = delete;
  ScopedSchedulerWorker& operator=(const ScopedSchedulerWorker&) = delete;

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    media::StreamScheduler& scheduler = media::StreamScheduler::Instance();
    const media::StreamSchedulerProbe probe(scheduler);
    EXPECT_TRUE(media_test::Eventually([&] {
      scheduler.Wake();
      return probe.HoldsNoSource();
    })) << "the scheduler still holds a source of this test";
    scheduler.Stop();
  }

 private:
  bool stopped_ = false;
};

}  // namespace voice_test
