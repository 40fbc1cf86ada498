/*
 * Voice files play in one of two ways. PlayVoiceFile picks the file's kind from the end of its
 * path, prepares a SilkFileStreamSource and hands it to the process-wide FilePlayer.
 * PlayFileAsStream passes a source to the StreamScheduler instead, which owns it only once it
 * accepts it. The talk-floor functions ask the scheduler only when its talk state allows, then
 * report the state read afterwards.
 */
#include "media/engine_playback.h"

#include <memory>

#include "media/record/file_player.h"
#include "media/shell_hooks.h"
#include "media/record/silk_file_stream_source.h"
#include "media/voice/stream_scheduler.h"
#include "platform/sys/text_convert.h"

namespace media {
namespace {

// Compares exactly, case included: "a.SIL" does not match L"sil". No dot is needed, so a path
// ending in "xsil" matches too.
bool EndsWith(const std::wstring& text, const wchar_t* tail) {
  const std::wstring t(tail);
  return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
}

}  // namespace

int PlayVoiceFile(const std::wstring& path, int id) {
  const std::string file = sys::WideToUtf8(path);
  auto source = std::make_unique<SilkFileStreamSource>(file, id);
  if (EndsWith(path, L"silk") || EndsWith(path, L"sil")) {
    // An atomic load: 0 selects the "silk" type, any other value "sil".
    source->SetType(VoiceFileKind.load() == 0 ? "silk" : "sil");
    // A file whose first record cannot be read has no ring and plays nothing.
    if (UnitCircleBuffer* ring = source->Ring()) {
      // A ring that exists but was never sized gets kPlayerSampleCapacity samples before the
      // player starts.
      if (ring->Capacity() == 0) ring->Allocate(kPlayerSampleCapacity);
      return FilePlayer::Instance().Start(std::move(source));
    }
    return 0;
  }
  // AMR sources skip the ring check and start at once.
  if (EndsWith(path, L"amr")) {
    source->SetAmrPath(file);
    source->SetType("amr");
    return FilePlayer::Instance().Start(std::move(source));
  }
  return 0;
}

void StopVoiceFile() { FilePlayer::Instance().Stop(); }

int PlayFileAsStream(const std::wstring& path, int key) {
  auto source = std::make_unique<SilkFileStreamSource>(sys::WideToUtf8(path), key);
  // On -1 the unique_ptr still owns the source and deletes it.
  if (source->IsReady() == 0) return -1;
  if (StreamScheduler::Instance().AddPlaySource(source.get(), 1) != 1) return -1;
  // Released only after the scheduler answered 1; any other answer leaves the unique_ptr to delete
  // the source.
  source.release();  // the scheduler owns it now
  return 0;
}

int StopStreamPlay(int key) {
  if (key == 0) {
    StreamScheduler::Instance().StopCurrentPlay();
  } else {
    StreamScheduler::Instance().StopPlayByKey(key);
  }
  return 0;
}

bool RequestTalkFloor(int keep_playing, int silence_others) {
  StreamScheduler& scheduler = StreamScheduler::Instance();
  // A new request is made only from idle. If the floor is already granted, this returns true
  // without asking again.
  if (scheduler.TalkState() == StreamScheduler::kTalkIdle) {
    scheduler.RequestTalk(keep_playing == 1 ? 1 : 0, silence_others == 1 ? 1 : 0);
  }
  const int state = scheduler.TalkState();
  return state == StreamScheduler::kTalkRequested || state == StreamScheduler::kTalkGranted;
}

bool ReleaseTalkFloor() {
  StreamScheduler& scheduler = StreamScheduler::Instance();
  // Only a granted floor is released; true when the state read afterwards is idle or releasing.
  if (scheduler.TalkState() == StreamScheduler::kTalkGranted) scheduler.ReleaseTalk();
  const int state = scheduler.TalkState();
  return state == StreamScheduler::kTalkIdle || state == StreamScheduler::kTalkReleasing;
}

}  // namespace media
