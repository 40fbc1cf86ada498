// The media engine's plain video functions: the console shell opens, shows,
// configures and closes video streams through them, naming a stream by an
// integer key (also its SSRC). Streams live in the engine's
// VideoStreamRegistry (media/media_engine.h) under MediaRegistryLock, which
// every function holds for its registry work, including the destruction of
// a stream (which joins the stream's threads; they never take that lock).
// At most one stream is open: opening a new key closes the others.
//
// Threads: the console's UI thread. Results: 0, or -1 for a refused argument
// or an unknown key, unless a function says otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/gfx/pane_buffer.h"
#include "platform/post/poster.h"

namespace media {

class VideoStreamHelper;

// address: IPv4 in network byte order; port in host order. -1 when the
// address, the port, id_a or id_b is 0. An open key is left as it is.
int OpenVideoStream(int key, uint32_t address, uint16_t port, uint32_t id_a, uint32_t id_b, int32_t flag);
int CloseVideoStream(int key);
int SetVideoEnabled(int key, int flag);
int SetVideoRawMode(int key, int32_t value_a, int32_t value_b);
// The wall's pane board is where the stream draws; a null owner changes
// nothing; a null board (with an owner) detaches the stream from its wall.
int SetVideoDisplay(int key, post::WindowId owner, std::shared_ptr<gfx::PaneBoard> wall);
// 0 without a lookup when a size is 0 or below.
int SetVideoDisplaySize(int key, int width, int height);
// Sizes pass only when the width is above 0 and even, the height even and the
// picture at most 3,000,000 pixels; a refused size is silent (0).
int SetVideoSize(int key, int width, int height);
int SetVideoEncoder(int key, int width, int height, int bit_rate, const char* preset, const char* tune);
// The same size filter, but a refused size answers -1.
int PushVideoCameraFrame(int key, const uint8_t* nv21, int width, int height, int rotation);
int SendVideoChunk(int key, const uint8_t* chunk, int32_t length, uint32_t timestamp);
// Seconds since 1970 of the stream's last frame; 0 for an unknown key.
int32_t GetVideoLastFrameTime(int key);
// Pictures per second sent; -1 for an unknown key.
int32_t GetVideoSendRate(int key);

// Sends the media heartbeat of user_id (the session heartbeat's form) from
// the stream's endpoint to its media server, and keeps it among the
// heartbeats the keep-alive re-sends. The stream receives only, and its
// endpoint is bound to a port the system chose: this datagram is how the
// media server learns where to send the call's video. -1 for an unknown key
// or a stream without an endpoint.
int StartVideoHeartbeat(int key, uint32_t user_id);

// The 12 configured extension bytes of a stream: id A and id B big-endian,
// then the flag's low byte and three zero bytes.
void BuildVideoExtension(uint32_t id_a, uint32_t id_b, int32_t flag, uint8_t out[12]);

// The stream of key, or null. Valid only until the stream is closed; the
// caller holds MediaRegistryLock or knows that no one closes it meanwhile.
VideoStreamHelper* FindVideoStream(int key);

}  // namespace media
