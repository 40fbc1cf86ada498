// ClaimRecording: a file of its own for a new talk's recording.
//
// The recordings of a folder are told apart by their file names alone, and
// the name a talk would take (its SSRC, drawn from 1..32767) is often one an
// earlier recording of the folder already has: a year of a busy console's
// single calls takes every one of them. An earlier recording's bytes never
// change, so the talk takes a name that is still free, in two steps:
//   1. Plain names, which the caller's plain_name_at gives: our own talk
//      draws another SSRC a few times, a received talk has only the SSRC its
//      sender chose.
//   2. "<last plain name>-<count>", the count drawn at random from 2 to
//      about 2^30.
// A random count rather than one past the highest in use: finding the
// highest means listing the folder at every talk, a cost that grows with the
// folder's history, and two talks starting at once would both read the same
// highest. A count drawn from about a billion is taken with the chance
// (recordings of that SSRC in the folder) / 2^30, so the first draw almost
// always wins; every draw of a claim loses only in a folder holding hundreds
// of millions of recordings of one SSRC. So a talk costs at most a handful of
// file creations, whatever the folder holds, and its name keeps the shape
// "<ssrc>-<number>" that names of received talks already had.
//
// A name is taken by creating its file exclusively (SilkStorage), so two
// talks that want one name at the same moment, on any threads, never share
// the file: one gets it, the other goes on to its next name.
//
// Called on the thread that builds or starts a talk; each name tried is one
// file creation in the folder. The filter it answers is the caller's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "media/record/record_filter.h"

namespace media {

// Plain names our own talk tries: the SSRC it was built with and three drawn.
inline constexpr int kOwnTalkPlainNames = 4;
// Counted names a talk tries after its plain names; all of them taken is
// next to impossible (see above).
inline constexpr int kCountedNameTries = 8;

struct ClaimedRecording {
  std::unique_ptr<RecordFilter> filter;  // null: no free name was found
  std::string file_name;                 // without folder and ".sil": the index entry's name
  std::string path;                      // "<dir>/<file_name>.sil"
};

// Tries the names plain_name_at(0) .. plain_name_at(plain_names - 1) in dir
// (plain_names is at least 1), then the last of them with a drawn count,
// until one is free. A folder that refuses the file for another reason
// (missing, not writable) ends the search at once: that filter is answered,
// records nothing and has logged why, as on a full disk, and the talk goes
// on. When every name tried was taken the talk is not recorded (logged).
ClaimedRecording ClaimRecording(const std::string& dir, int plain_names,
                                const std::function<std::string(int)>& plain_name_at);

}  // namespace media
