/*
 * Keeps the chosen codec kind in a process-wide atomic and in a small binary file under the
 * console's config folder. The packed setting functions join the kind with the default bit rate
 * held by the codec factory.
 */
#include "media/voice/codec_choice.h"


#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "media/voice/codec_factory.h"
#include "media/voice/pcm_format.h"
#include "platform/sys/user_folders.h"

namespace media {
namespace {

std::atomic<int32_t> g_codec_kind{kCodecSilk};

std::string ConfigDir() { return sys::ConsoleFolder(sys::UserFolderKind::kConfig).string(); }

}  // namespace

std::string CodecChoicePath() {
  const std::string dir = ConfigDir();
  // With no config folder the path stays empty, so fopen fails and nothing is read or written.
  return dir.empty() ? dir : dir + "/audio_codec.conf";
}

int32_t ReadCodecType() {
  if (g_codec_kind.load() == -1) {
    int32_t kind = kCodecSilk;
    if (FILE* f = std::fopen(CodecChoicePath().c_str(), "r")) {
      int32_t value = 0;
      // Only a full 4-byte read replaces the SILK default.
      if (std::fread(&value, sizeof(value), 1, f) == 1) kind = value;
      std::fclose(f);
    }
    g_codec_kind.store(kind);
  }
  return g_codec_kind.load();
}

void WriteCodecType(int32_t kind) {
  // Stored before the file is touched, so the choice holds for the process even when writing
  // fails.
  g_codec_kind.store(kind);
  sys::MakePrivateFolders(ConfigDir());
  if (FILE* f = std::fopen(CodecChoicePath().c_str(), "w")) {
    std::fwrite(&kind, sizeof(kind), 1, f);
    std::fclose(f);
  }
}

void WriteCodecSetting(int32_t packed) {
  // For example, packed 0x00012EE0 gives kind 1 and a bit rate of 12000; a bit rate can use only
  // the low 16 bits.
  const int32_t kind = packed >> 16;
  const int32_t bit_rate = packed & 0xffff;
  WriteCodecType(kind);
  SetDefaultBitRate(kind, bit_rate);
}

int32_t ReadCodecSetting() {
  const int32_t kind = ReadCodecType();
  // For SILK at 12000 bit/s this gives 1 << 16 | 12000, which is 77536.
  if (kind == kCodecSilk) return kind << 16 | SilkDefaultParams().bit_rate;
  if (kind == kCodecEvrc) return kind << 16 | EvrcDefaultParams().bit_rate;
  return 0;
}

}  // namespace media
