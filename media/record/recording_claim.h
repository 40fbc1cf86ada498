// ClaimRecording: a file of its own for a new talk's recording.
//
// The recordings of a folder are told apart by their file names alone, and
// the name a talk would take (its SSRC, drawn from 1..32767) is often one an
// earlier recording of the folder already has. An earlier recording's bytes
// never change, so the talk takes the first name that is still free, which
// the caller's name_at chooses: our own talk draws another SSRC, a received
// talk adds a suffix to the sender's. A name is taken by creating its file
// exclusively (SilkStorage), so two talks that want one name at the same
// moment, on any threads, never share the file: one gets it, the other goes
// on to its next name.
//
// Called on the thread that builds or starts a talk; each name tried is one
// file creation in the folder. The filter it answers is the caller's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "media/record/record_filter.h"

namespace media {

// Names tried before a talk is left unrecorded. A folder would have to hold
// nearly every SSRC, or this many talks of one sender's SSRC, to use them up.
inline constexpr int kMaxRecordingNameTries = 1000;

struct ClaimedRecording {
  std::unique_ptr<RecordFilter> filter;  // null: no free name was found
  std::string file_name;                 // without folder and ".sil": the index entry's name
  std::string path;                      // "<dir>/<file_name>.sil"
};

// Tries the names name_at(0), name_at(1), ... in dir until one is free. A
// folder that refuses the file for another reason (missing, not writable)
// ends the search at once: that filter is answered, records nothing and has
// logged why, as on a full disk, and the talk goes on. When every try found
// the name taken the talk is not recorded (logged).
ClaimedRecording ClaimRecording(const std::string& dir, const std::function<std::string(int)>& name_at);

}  // namespace media
