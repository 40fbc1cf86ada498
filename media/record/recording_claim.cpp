/*
 * Finds a free name for a new talk's recording by creating each candidate file exclusively: the
 * caller's plain names first, then the last plain name with a drawn count.
 */
#include "media/record/recording_claim.h"

#include "platform/sys/log.h"
#include "platform/sys/random_id.h"

namespace media {
namespace {

// 2 to about 2^30, from two draws of the process's generator (15 bits each).
uint32_t DrawCount() { return ((sys::RandomId() - 1) << 15 | (sys::RandomId() - 1)) + 2; }

// Creates dir/name.sil for recording; false when the name was taken.
bool TryName(const std::string& dir, const std::string& name, ClaimedRecording* claimed) {
  claimed->file_name = name;
  claimed->path = dir + "/" + name + ".sil";
  // Each try replaces the filter left by the try before it.
  claimed->filter = std::make_unique<RecordFilter>(claimed->path, -1, -1);
  // Only a file that already existed counts as taken; a folder that refuses the file for another
  // reason answers true, so the search stops with a filter that records nothing.
  return !claimed->filter->Storage().NameTaken();
}

}  // namespace

ClaimedRecording ClaimRecording(const std::string& dir, int plain_names,
                                const std::function<std::string(int)>& plain_name_at) {
  ClaimedRecording claimed;
  std::string plain;
  for (int attempt = 0; attempt < plain_names; ++attempt) {
    plain = plain_name_at(attempt);
    if (TryName(dir, plain, &claimed)) return claimed;
  }
  for (int attempt = 0; attempt < kCountedNameTries; ++attempt) {
    // For example, a last plain name "1234" gives tries such as "1234-57".
    if (TryName(dir, plain + "-" + std::to_string(DrawCount()), &claimed)) return claimed;
  }
  sys::Log(sys::LogLevel::Warning, "record", "no free recording name in %s after %d tries; the talk is not recorded",
           dir.c_str(), plain_names + kCountedNameTries);
  // A null filter tells the caller that the talk goes unrecorded.
  return ClaimedRecording{};
}

}  // namespace media
