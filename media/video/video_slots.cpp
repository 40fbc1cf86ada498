/*
 * Hands out source slots and keeps the three maps under one lock. AssignSlot numbers new sources
 * from the caller's counter. When that number already belongs to another source in the slot
 * sources, the new source is also listed there at the next index, and the table is flagged.
 * RebuildIfReassigned later rewrites the source slots from that list.
 */
#include "media/video/video_slots.h"

namespace media {

int32_t VideoSlotTable::AssignSlot(int32_t source, int32_t* counter) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = source_slots_.find(source); it != source_slots_.end()) return it->second;
  // A known source keeps its slot even after the counter runs out; an out-of-range counter refuses
  // only new sources and is left unchanged.
  if (*counter < 0 || *counter >= kVideoSlotCount) return -1;
  const int32_t slot = *counter;
  source_slots_[source] = slot;
  if (auto it = slot_sources_.find(slot); it == slot_sources_.end()) {
    slot_sources_[slot] = source;
  } else if (it->second != source) {
    // The slot number was taken by a source of an earlier stream of this call:
    // the new source goes behind the others.
    const int32_t next = static_cast<int32_t>(slot_sources_.size());
    // The new index is the map's size: with slots 0 to 2 taken by earlier sources and the counter
    // at 0, the new source is returned slot 0 but listed at 3; emplace leaves any entry already at
    // 3 alone.
    slot_sources_.emplace(next, source);
    reassigned_ = true;
  }
  ++*counter;
  return slot;
}

void VideoSlotTable::RebuildIfReassigned() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reassigned_) return;
  source_slots_.clear();
  // Each listed source takes its listed slot, so in that example the new source moves from 0 to 3;
  // sources not in the slot sources drop out.
  for (const auto& [slot, source] : slot_sources_) source_slots_[source] = slot;
  reassigned_ = false;
}

int32_t VideoSlotTable::SlotOf(int32_t source) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = source_slots_.find(source);
  return it == source_slots_.end() ? -1 : it->second;
}

void VideoSlotTable::NoteCaptionSource(int32_t slot, int32_t source) {
  std::lock_guard<std::mutex> lock(mu_);
  caption_sources_.emplace(slot, source);
}

std::map<int32_t, int32_t> VideoSlotTable::CaptionSources() const {
  std::lock_guard<std::mutex> lock(mu_);
  return caption_sources_;
}

std::map<int32_t, int32_t> VideoSlotTable::SlotSources() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slot_sources_;
}

bool VideoSlotTable::Reassigned() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reassigned_;
}

void VideoSlotTable::ClearSlots() {
  std::lock_guard<std::mutex> lock(mu_);
  source_slots_.clear();
  slot_sources_.clear();
  reassigned_ = false;
}

void VideoSlotTable::ClearCaptionSources() {
  std::lock_guard<std::mutex> lock(mu_);
  caption_sources_.clear();
}

VideoSlotTable& VideoSlots() {
  // Allocated once and never deleted, so no exit-time destructor runs while other threads still
  // use it.
  static auto* table = new VideoSlotTable();
  return *table;
}

}  // namespace media
