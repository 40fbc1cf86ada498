// The maps between video sources, source slots and the wall's captions,
// shared by the video receive thread of the open stream and the console's
// threads (the caption thread reads the caption sources, the UI thread clears
// everything when a video call ends).
//
// - source slots: source (extension word 0 of a packet) -> slot index
// - slot sources: slot index -> source (what the receive loop rebuilds the
//   source slots from after a reassignment)
// - caption sources: slot index -> source (which member a pane shows)
//
// One process-wide instance (VideoSlots()), made on first use and never
// destroyed; one lock guards all of it, held only for map work.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace media {

inline constexpr int32_t kVideoSlotCount = 16;

class VideoSlotTable {
 public:
  // The slot of source; a new one (numbered *counter, then *counter + 1) for a
  // source not seen before while *counter is below kVideoSlotCount. -1: a new
  // source with every slot of this counter handed out.
  int32_t AssignSlot(int32_t source, int32_t* counter);
  // After a reassignment: the source slots rebuilt from the slot sources.
  void RebuildIfReassigned();
  // The slot of source in the source slots, or -1.
  int32_t SlotOf(int32_t source) const;
  // Records slot -> source among the caption sources unless the slot has one.
  void NoteCaptionSource(int32_t slot, int32_t source);

  std::map<int32_t, int32_t> CaptionSources() const;
  std::map<int32_t, int32_t> SlotSources() const;
  bool Reassigned() const;

  // The end of a video call: source slots and slot sources emptied.
  void ClearSlots();
  void ClearCaptionSources();

 private:
  mutable std::mutex mu_;
  std::map<int32_t, int32_t> source_slots_;
  std::map<int32_t, int32_t> slot_sources_;
  std::map<int32_t, int32_t> caption_sources_;
  bool reassigned_ = false;
};

VideoSlotTable& VideoSlots();

}  // namespace media
