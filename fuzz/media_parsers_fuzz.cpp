// Fuzzes what the media engine reads from outside: received RTP (decoded and
// offered to an endpoint, talk header extension included), framed voice
// payloads, the voice decoders, voice files (".sil") and the recordings
// index "json.json". The first byte chooses the reader; the rest is its input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "media/record/call_record_index.h"
#include "media/voice/codec_factory.h"
#include "media/voice/frame_list.h"
#include "media/transport/memorypool.h"
#include "media/transport/rtpprotocol.h"
#include "media/record/silk_file_stream_source.h"
#include "media/transport/udpendpoint.h"
#include "media/voice/unitcirclebuffer.h"

namespace {

namespace fs = std::filesystem;

// An endpoint whose threads never run: Dispatch is called directly.
media::UdpEndPoint& Endpoint() {
  static auto* endpoint = [] {
    auto* e = new media::UdpEndPoint(0, &media::SessionPacketPool, media::kDefaultBacklogCapacity);
    e->SetProtocol(&media::GlobalRtpProtocol);
    return e;
  }();
  return *endpoint;
}

void Datagram(const uint8_t* data, size_t size) {
  if (size > media::kReceiveBufferSize) return;
  uint8_t* block = media::HeapAlloc(static_cast<uint32_t>(size == 0 ? 1 : size));
  std::copy(data, data + size, block);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  Endpoint().Dispatch(block, static_cast<uint32_t>(size), from);
}

void Frames(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  media::FrameList list(copy.data(), static_cast<uint32_t>(copy.size()), 0, nullptr, 1);
  const uint8_t* frame = nullptr;
  while (list.NextFrame(&frame) != 0) {
  }
}

void Decode(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const int32_t payload_type = 96 + data[0] % 6;  // SILK 8-24 kHz, EVRC
  auto decoder = media::CreateDecoderForPayloadType(payload_type);
  if (!decoder) return;
  std::vector<uint8_t> copy(data + 1, data + size);
  media::FrameList list(copy.data(), static_cast<uint32_t>(copy.size()), 0, nullptr, 1);
  media::UnitCircleBuffer ring(48000);
  decoder->Decode(&list, &ring);
}

// The input as a file the readers open by name (an in-memory file).
std::string AsFile(const uint8_t* data, size_t size, int* fd) {
  *fd = memfd_create("media-fuzz", 0);
  if (*fd < 0) return {};
  if (size != 0 && ::write(*fd, data, size) != static_cast<ssize_t>(size)) return {};
  return "/proc/self/fd/" + std::to_string(*fd);
}

void VoiceFile(const uint8_t* data, size_t size) {
  int fd = -1;
  const std::string path = AsFile(data, size, &fd);
  if (!path.empty()) {
    media::SilkFileStreamSource source(path, 1);
    if (source.Open() == 0) {
      media::UnitCircleBuffer ring(1 << 16);
      const media::PcmFormat format{source.SampleRate() > 0 ? source.SampleRate() : 8000, 160, 1, 16, 0};
      // Each pass decodes at most one record; the ring is emptied between.
      for (int i = 0; i < 64 && source.IsFinished() == 0 && ring.IsOpen(); ++i) {
        source.Feed(format, &ring);
        std::vector<int16_t> sink(ring.FillCount());
        ring.Read(sink.data(), static_cast<uint32_t>(sink.size()));
      }
    }
  }
  if (fd >= 0) ::close(fd);
}

// The index goes in a folder of its own for each input, removed with what
// the update kept aside of a corrupt index, so that a run (the replay test
// among them) leaves nothing in the temporary folder.
void RecordIndex(const uint8_t* data, size_t size) {
  std::string dir = (fs::temp_directory_path() / "media-fuzz-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return;
  const fs::path index = fs::path(dir) / "json.json";
  std::ofstream(index, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  // A fresh index each time: one that knows the file it wrote would not
  // parse it again.
  media::CallRecordIndex record_index;
  record_index.Add(index.string(), media::CallRecordEntry{"1234", 7, "called", 1});
  record_index.WritePending();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 5) {
    case 0:
      Datagram(body, n);
      break;
    case 1:
      Frames(body, n);
      break;
    case 2:
      Decode(body, n);
      break;
    case 3:
      VoiceFile(body, n);
      break;
    default:
      RecordIndex(body, n);
      break;
  }
  return 0;
}
