#include "media/record/recording_claim.h"

#include "platform/sys/log.h"

namespace media {

ClaimedRecording ClaimRecording(const std::string& dir, const std::function<std::string(int)>& name_at) {
  ClaimedRecording claimed;
  for (int attempt = 0; attempt < kMaxRecordingNameTries; ++attempt) {
    claimed.file_name = name_at(attempt);
    claimed.path = dir + "/" + claimed.file_name + ".sil";
    claimed.filter = std::make_unique<RecordFilter>(claimed.path, -1, -1);
    if (!claimed.filter->Storage().NameTaken()) return claimed;
  }
  sys::Log(sys::LogLevel::Warning, "record", "no free recording name in %s after %d tries; the talk is not recorded",
           dir.c_str(), kMaxRecordingNameTries);
  return ClaimedRecording{};
}

}  // namespace media
