// Playback and capture devices paced by a PaceClock instead of a sound card:
// the null and file backends. Playback hands each block to a sink when its
// play time is over and then calls its done callback; capture takes each
// block from a source when its capture time is over. Threads and guarantees
// as block_device.h; the clock must outlive the devices.
#pragma once

#include <functional>
#include <memory>

#include "platform/audio/block_device.h"
#include "platform/audio/pace_clock.h"

namespace audio {

// Receives each played block, on the device thread.
using BlockSink = std::function<void(const uint8_t* data, uint32_t bytes)>;
// Fills one captured block, on the device thread.
using BlockSource = std::function<void(uint8_t* data, uint32_t bytes)>;

std::unique_ptr<PlaybackDevice> OpenPacedPlayback(const BlockFormat& format, PlaybackDone done, PaceClock* clock,
                                                  BlockSink sink);
std::unique_ptr<CaptureDevice> OpenPacedCapture(const BlockFormat& format, uint32_t block_bytes, CaptureData data,
                                                PaceClock* clock, BlockSource source);

}  // namespace audio
