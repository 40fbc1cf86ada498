// The recordings index "json.json": a JSON array beside the ".sil" files of
// a recording directory, one object per recording:
//   {"called": [text], "filename": "<ssrc digits>", "key": "<unix seconds>", "uin": id}
// always rewritten whole in jsoncpp's StyledWriter layout.
//
// Updates are serialised by one process-wide lock and written to a temporary
// file that then replaces the index, so a crash never leaves a half-written
// index. An index that cannot be parsed, or whose root is not an array, is
// renamed aside ("json.json.corrupt-<unix seconds>") and a fresh array is
// started. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace media {

// Appends one entry; always 0 (failures to write are not reported).
int WriteCallRecordJson(const std::string& index_path, const std::string& file_name, int64_t uin,
                        const std::string& called);

}  // namespace media
