// The codec choice: a process-wide codec kind (starting as 1, SILK) and the
// file "audio_codec.conf" that can hold it, one 4-byte integer in the machine's
// byte order. The file lives in the console's config folder
// (sys::ConsoleFolder). Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace media {

// Where the choice file is ("" when the user has no known home: then the
// choice is kept in memory only).
std::string CodecChoicePath();

// The codec kind; only while it is -1 the file is read (a whole integer read
// becomes the kind, otherwise 1).
int32_t ReadCodecType();
// Sets the kind and writes it to the file (only the kind changes when the file
// cannot be written).
void WriteCodecType(int32_t kind);
// packed = kind << 16 | bit rate: stores and writes the kind, and sets that
// kind's default bit rate.
void WriteCodecSetting(int32_t packed);
// kind << 16 | that kind's default bit rate; 0 for other kinds.
int32_t ReadCodecSetting();

}  // namespace media
