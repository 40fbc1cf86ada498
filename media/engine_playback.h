// The voice-file functions of the media engine's plain interface.
//
// PlayVoiceFile and StopVoiceFile drive the process-wide file player
// (media/record/file_player.h): the recordings the user plays from the page and
// downloaded recordings. The stream-player functions hand file sources and
// talk requests to the stream scheduler; nothing in the console calls them.
// Any thread; the shell calls them from its UI and download threads.
#pragma once

#include <string>

namespace media {

// Plays a ".sil"/"silk" voice file or an ".amr" file (extension compared
// case-sensitively; other paths play nothing). 0; kPlayerNoDevice when the
// sound device cannot be opened.
int PlayVoiceFile(const std::wstring& path, int id);
// Stops the voice file playing; nothing when none was ever played.
void StopVoiceFile();

// A file source handed to the scheduler with pre-emption: 0 when taken, else -1.
int PlayFileAsStream(const std::wstring& path, int key);
// Drains the scheduler's current source with that key (key 0: whatever plays); 0.
int StopStreamPlay(int key);
bool RequestTalkFloor(int keep_playing, int silence_others);
bool ReleaseTalkFloor();

}  // namespace media
