#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/video/h264_decoder.h"

namespace {

bool Loaded(const std::string& soname) {
  void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

// The codec libraries (and every codec library they bring) are not loaded
// with the program, which a console showing no video would pay for at each
// start: the first decoder opens them, and then decodes with them.
TEST(FfmpegFunctions, TheCodecLibraryIsOpenedByTheFirstDecoderNotWithTheProgram) {
  const std::string avcodec = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
  EXPECT_FALSE(Loaded(avcodec)) << avcodec << " was loaded with the program";
  media::H264Decoder decoder;
  ASSERT_EQ(decoder.Open(160, 120), 0);
  EXPECT_TRUE(Loaded(avcodec));
}

}  // namespace
