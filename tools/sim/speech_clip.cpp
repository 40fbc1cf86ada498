/*
 * Turns text or a synthetic tone into 8000 Hz samples and encodes them into voice payloads and
 * .sil files. SpeakSentence writes the text to a file, runs espeak-ng and then sox, and reads the
 * result back through ReadWavSamples; FallbackSpeech makes samples without any tool.
 * EncodeVoicePayloads cuts samples into 200 ms payloads of length-prefixed codec packets, and
 * BuildSilFile splits them again with PayloadPackets to lay the packets out as timestamped
 * records.
 */
#include "tools/sim/speech_clip.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/silk/speech_codec.h"
#include "platform/sys/command_runner.h"

namespace sim {
namespace {

constexpr int32_t kFrameSamples = kClipRate / 50;                      // 20 ms
// 8000 / 1000 * 200 = 1600 samples, and the division is exact at 8000 Hz. The encode loop steps
// through a packet by kChunkSamples, so kPacketSamples must be a multiple of it.
constexpr int32_t kPacketSamples = kClipRate / 1000 * kPacketMs;       // 200 ms
constexpr int32_t kChunkSamples = kFrameSamples * silk::kMaxFramesPerPacket;  // 100 ms
constexpr int32_t kBitRate = 12000;

// Little-endian read; the caller must keep o + 3 inside b.
uint32_t Le32(const std::vector<uint8_t>& b, size_t o) {
  return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
}

void PutBe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

}  // namespace

std::vector<int16_t> ReadWavSamples(const std::filesystem::path& path, int32_t* rate) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Anything shorter than the 12-byte RIFF/WAVE preamble, or with other tags, yields no samples.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return {};
  // Walks the chunks after the preamble; each is an 8-byte id and little-endian size, followed by
  // its body.
  for (size_t o = 12; o + 8 <= b.size();) {
    const uint32_t size = Le32(b, o + 4);
    // The fmt body starts at o + 8 with format and channel count as two u16, so the u32 sample
    // rate sits at o + 12. The rate is set only when fmt comes before data, because the walk stops
    // at data.
    if (std::memcmp(&b[o], "fmt ", 4) == 0 && o + 16 <= b.size() && rate != nullptr) {
      *rate = static_cast<int32_t>(Le32(b, o + 12));
    }
    if (std::memcmp(&b[o], "data", 4) == 0) {
      // The count is limited to the bytes actually present, and the halving drops an odd trailing
      // byte.
      const size_t n = std::min<size_t>(size, b.size() - o - 8) / 2;
      std::vector<int16_t> pcm(n);
      std::memcpy(pcm.data(), &b[o + 8], n * 2);
      return pcm;
    }
    // A size that runs past the end stops the walk before o can move beyond b.
    if (size > b.size() - o - 8) break;
    // Bodies are padded to even length: a chunk at 12 of size 16 puts the next at 36, and one of
    // size 17 puts it at 38.
    o += 8 + size + (size & 1);
  }
  return {};
}

std::vector<int16_t> SpeakSentence(const std::string& text, const std::filesystem::path& work_dir,
                                   std::string* error) {
  std::error_code ec;
  // The error is ignored; a missing directory shows up as the failed write below.
  std::filesystem::create_directories(work_dir, ec);
  const std::filesystem::path text_file = work_dir / "sentence.txt";
  const std::filesystem::path spoken = work_dir / "spoken.wav";
  const std::filesystem::path resampled = work_dir / "spoken_8000.wav";
  {
    std::ofstream out(text_file, std::ios::binary | std::ios::trunc);
    out << text << '\n';
    if (!out) {
      *error = "cannot write " + text_file.string();
      return {};
    }
  }
  std::string output;
  if (sys::RunCommand({"espeak-ng", "-s", "150", "-w", spoken.string(), "-f", text_file.string()}, &output) != 0) {
    *error = "espeak-ng failed";
    return {};
  }
  // Resampled to mono 16-bit signed samples at the clip rate, the form the encoder takes.
  if (sys::RunCommand({"sox", spoken.string(), "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer",
                       resampled.string()},
                      &output) != 0) {
    *error = "sox failed";
    return {};
  }
  int32_t rate = 0;
  std::vector<int16_t> pcm = ReadWavSamples(resampled, &rate);
  std::filesystem::remove(text_file, ec);
  std::filesystem::remove(spoken, ec);
  std::filesystem::remove(resampled, ec);
  // Any rate other than 8000 is rejected, since the samples would not match kClipRate.
  if (pcm.empty() || rate != kClipRate) {
    *error = "the spoken sentence could not be read";
    return {};
  }
  return pcm;
}

std::vector<int16_t> FallbackSpeech() {
  std::vector<int16_t> pcm(kClipRate);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / kClipRate;
    // Pitch sweeps between 110 and 170 Hz three times a second; the envelope rises from 0 to 1 and
    // back twice a second.
    const double pitch = 140.0 + 30.0 * std::sin(2 * M_PI * 3 * t);
    const double envelope = 0.5 - 0.5 * std::cos(2 * M_PI * 2 * t);
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * pitch * h * t) / h;
    // Harmonics 1 to 6 at 1/h sum to at most about 2.45, so 6000 * 2.45 ≈ 14700 stays inside
    // int16_t.
    pcm[i] = static_cast<int16_t>(6000.0 * envelope * v);
  }
  return pcm;
}

std::vector<std::vector<uint8_t>> EncodeVoicePayloads(const std::vector<int16_t>& pcm) {
  int32_t size = 0;
  if (silk::GetEncoderSize(&size) != silk::kOk || size <= 0) return {};
  // A zero-filled buffer of the size the codec reports, passed as the codec's opaque state.
  std::unique_ptr<unsigned char[]> state(new unsigned char[static_cast<size_t>(size)]());
  silk::EncoderControl control{};
  if (silk::InitEncoder(state.get(), &control) != silk::kOk) return {};
  control.api_sample_rate = kClipRate;
  control.max_internal_sample_rate = kClipRate;
  control.bit_rate = kBitRate;
  control.packet_loss_percentage = 10;
  control.complexity = 2;

  std::vector<int16_t> padded = pcm;
  // Rounds up to whole payloads with zero samples: 8000 samples fill exactly 5 payloads, and 8001
  // need 6.
  padded.resize((pcm.size() + kPacketSamples - 1) / kPacketSamples * kPacketSamples, 0);
  std::vector<std::vector<uint8_t>> payloads;
  uint8_t packet[silk::kMaxPacketBytes];
  for (size_t start = 0; start < padded.size(); start += kPacketSamples) {
    std::vector<uint8_t> payload;
    for (int32_t done = 0; done < kPacketSamples; done += kChunkSamples) {
      control.packet_size = kChunkSamples;
      // On input, the room in packet; on output, the coded byte count.
      int16_t bytes = sizeof packet;
      if (silk::Encode(state.get(), &control, padded.data() + start + done, kChunkSamples, packet, &bytes) !=
          silk::kOk) {
        // Any codec failure abandons all payloads, not just this one.
        return {};
      }
      // The length goes out as little-endian u16, then the packet, then a pad byte when the total
      // is odd, so the next length starts at an even offset.
      payload.push_back(static_cast<uint8_t>(bytes & 0xFF));
      payload.push_back(static_cast<uint8_t>(bytes >> 8));
      payload.insert(payload.end(), packet, packet + bytes);
      if (payload.size() & 1u) payload.push_back(0);
    }
    // The zero length ends the frame list, and PayloadPackets rejects a payload without it.
    payload.push_back(0);
    payload.push_back(0);
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

std::vector<std::vector<uint8_t>> PayloadPackets(const std::vector<uint8_t>& payload) {
  std::vector<std::vector<uint8_t>> packets;
  size_t at = 0;
  for (;;) {
    // Running out of bytes before a zero length, a missing terminator included, rejects the whole
    // payload.
    if (at > payload.size() || payload.size() - at < 2) return {};
    const size_t length = payload[at] | static_cast<size_t>(payload[at + 1]) << 8;
    if (length == 0) return packets;
    if (payload.size() - at - 2 < length) return {};
    packets.emplace_back(payload.begin() + at + 2, payload.begin() + at + 2 + length);
    at += 2 + length;
    // Skips the pad byte. The bytes 03 00 a b c pad 00 00 give one packet abc: at goes 0, 5, 6,
    // and the zero length there ends the list.
    if (at & 1u) ++at;
  }
}

std::string BuildSilFile(const std::vector<std::vector<uint8_t>>& payloads, uint32_t first_timestamp) {
  // Built from the array, the string stops at the terminating NUL, so only the seven visible bytes
  // are written.
  std::string out(kSilMagic);
  for (size_t k = 0; k < payloads.size(); ++k) {
    // With first_timestamp 1000, payload 2 gets 1400, and every packet within one payload shares
    // that value.
    const uint32_t timestamp = first_timestamp + static_cast<uint32_t>(k) * kPacketMs;
    // A payload that is not a well-formed frame list adds no records, but its timestamp step is
    // still used.
    for (const std::vector<uint8_t>& packet : PayloadPackets(payloads[k])) {
      // The mask keeps the length in the low 13 bits, so the top three bits, the rate index, stay
      // 0.
      PutBe16(out, static_cast<uint16_t>(packet.size() & 0x1FFF));  // rate index 0
      PutBe32(out, timestamp);
      out.append(reinterpret_cast<const char*>(packet.data()), packet.size());
    }
  }
  return out;
}

}  // namespace sim
