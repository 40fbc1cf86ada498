/*
 * Exposes the video stream by integer key over the process-wide registry of VideoStreamHelper
 * objects, guarded by the media registry lock. Opening a key not yet registered deletes every
 * other stream first. WithStream runs each call on the helper while holding that lock, so a
 * concurrent close cannot delete it mid-call. Most calls on an unknown key give -1; the getters
 * give their default instead.
 */
#include "media/video/video_stream.h"

#include <arpa/inet.h>

#include <string>

#include "media/transport/endpointpool.h"
#include "media/transport/heartbeat.h"
#include "media/media_engine.h"
#include "media/video/video_format.h"
#include "media/video/video_stream_helper.h"

namespace media {
namespace {

void DeleteVideoStream(VideoStreamHelper* helper) { delete helper; }

bool SizeAllowed(int width, int height) {
  // Both sides must be even. For example 640 x 480 is 307200 pixels, and the product is taken in
  // 64 bits so a large size cannot overflow int.
  return width > 0 && width % 2 == 0 && height % 2 == 0 &&
         static_cast<int64_t>(width) * height <= VideoStreamHelper::kMaxConfiguredPixels;
}

// Runs fn on the stream of key under the registry lock: 0, or -1 unknown.
template <typename Fn>
int WithStream(int key, Fn fn) {
  // The lock is held for all of fn, so fn must not call anything here that takes it again;
  // std::mutex would deadlock.
  std::lock_guard<std::mutex> lock(MediaRegistryLock());
  auto& registry = VideoStreamRegistry();
  auto it = registry.find(key);
  if (it == registry.end() || it->second == nullptr) return -1;
  fn(*it->second);
  return 0;
}

}  // namespace

void BuildVideoExtension(uint32_t id_a, uint32_t id_b, int32_t flag, uint8_t out[12]) {
  StoreBe32(out, id_a);
  StoreBe32(out + 4, id_b);
  out[8] = static_cast<uint8_t>(flag & 0xFF);
  out[9] = out[10] = out[11] = 0;
}

int OpenVideoStream(int key, uint32_t address, uint16_t port, uint32_t id_a, uint32_t id_b, int32_t flag) {
  // Refused before the registry is touched.
  if (address == 0 || port == 0 || id_a == 0 || id_b == 0) return -1;
  uint8_t extension[12];
  BuildVideoExtension(id_a, id_b, flag, extension);
  std::lock_guard<std::mutex> lock(MediaRegistryLock());
  SetVideoStreamDeleter(&DeleteVideoStream);
  auto& registry = VideoStreamRegistry();
  // An already open key is kept as it is and still reports success.
  if (registry.count(key) != 0) return 0;
  // Any other stream is deleted before the new one goes in.
  for (auto& [other, helper] : registry) delete helper;
  registry.clear();
  // address arrives in network byte order; the helper gets host order.
  auto* helper = new VideoStreamHelper(ntohl(address), port, static_cast<uint32_t>(key), extension,
                                       sizeof(extension), flag, 0);
  registry[key] = helper;
  helper->Start();
  return 0;
}

int StartVideoHeartbeat(int key, uint32_t user_id) {
  int sent = -1;
  const int found = WithStream(key, [&](VideoStreamHelper& s) {
    // The value and the two send values the console's session heartbeats use.
    SessionHeartbeat heartbeat(s.PeerAddress(), s.PeerPort(), user_id, 20, 10, 0);
    heartbeat.SetOwner(LinkKind::VideoStream, key);
    sent = EndPointPool::Instance().SendHeartbeat(s.Endpoint(), heartbeat);
  });
  // An unknown key leaves sent at -1, so both failures give -1.
  return found == 0 && sent >= 0 ? 0 : -1;
}

int CloseVideoStream(int key) {
  std::lock_guard<std::mutex> lock(MediaRegistryLock());
  auto& registry = VideoStreamRegistry();
  auto it = registry.find(key);
  if (it == registry.end()) return -1;
  delete it->second;
  registry.erase(it);
  return 0;
}

int SetVideoEnabled(int key, int flag) {
  return WithStream(key, [&](VideoStreamHelper& s) { s.SetEnabled(flag != 0); });
}

int SetVideoRawMode(int key, int32_t value_a, int32_t value_b) {
  return WithStream(key, [&](VideoStreamHelper& s) { s.SetRawMode(value_a, value_b); });
}

int SetVideoDisplay(int key, post::WindowId owner, std::shared_ptr<gfx::PaneBoard> wall) {
  return WithStream(key, [&](VideoStreamHelper& s) {
    // An owner of 0 is ignored, yet a known key still returns 0.
    if (owner != 0) s.SetDisplay(owner, std::move(wall));
  });
}

int SetVideoDisplaySize(int key, int width, int height) {
  // A nonpositive size is ignored and reports success without looking up the key.
  if (width <= 0 || height <= 0) return 0;
  return WithStream(key, [&](VideoStreamHelper& s) { s.SetDisplaySize(width, height); });
}

int SetVideoSize(int key, int width, int height) {
  return WithStream(key, [&](VideoStreamHelper& s) {
    // A refused size leaves the stream as it was while the call still returns 0.
    if (SizeAllowed(width, height)) s.Configure(width, height, 0, "", "");
  });
}

int SetVideoEncoder(int key, int width, int height, int bit_rate, const char* preset, const char* tune) {
  return WithStream(key, [&](VideoStreamHelper& s) {
    if (SizeAllowed(width, height)) {
      // A null preset or tune is passed on as an empty string.
      s.Configure(width, height, bit_rate, preset != nullptr ? preset : "", tune != nullptr ? tune : "");
    }
  });
}

int PushVideoCameraFrame(int key, const uint8_t* nv21, int width, int height, int rotation) {
  // Checked before the lookup, so a refused size gives -1 even for a known key.
  if (!SizeAllowed(width, height)) return -1;
  return WithStream(key, [&](VideoStreamHelper& s) { s.PushCameraFrame(nv21, width, height, rotation); });
}

int SendVideoChunk(int key, const uint8_t* chunk, int32_t length, uint32_t timestamp) {
  return WithStream(key, [&](VideoStreamHelper& s) { s.SendChunk(chunk, length, timestamp); });
}

int32_t GetVideoLastFrameTime(int key) {
  int32_t seconds = 0;
  // An unknown key gives 0 seconds here, whereas GetVideoSendRate gives -1.
  WithStream(key, [&](VideoStreamHelper& s) { seconds = s.LastFrameTime(); });
  return seconds;
}

int32_t GetVideoSendRate(int key) {
  int32_t rate = -1;
  WithStream(key, [&](VideoStreamHelper& s) { rate = s.SendRate(); });
  return rate;
}

VideoStreamHelper* FindVideoStream(int key) {
  std::lock_guard<std::mutex> lock(MediaRegistryLock());
  auto& registry = VideoStreamRegistry();
  auto it = registry.find(key);
  return it == registry.end() ? nullptr : it->second;
}

}  // namespace media
