// The folders where the console keeps the files of the user running it: its
// settings, registry, codec choice and instance lock (config), recordings and
// played sound (data), daily logs (state) and, where the session has one, the
// runtime folder. Every such folder is resolved here and nowhere else, so
// that every part of the console agrees on it whatever the environment.
//
// The rules are the XDG base-directory rules, in the order GLib applies them:
// $XDG_CONFIG_HOME (…_DATA_HOME, …_STATE_HOME, …_RUNTIME_DIR) when it is set,
// else its default under the home folder ($HOME, else the home folder of the
// user's passwd entry). Two differences from GLib's own g_get_user_*_dir:
//  - a value that is not an absolute path is ignored, as the XDG rules ask
//    (GLib takes a relative one as it is, so the files would land relative to
//    whatever the working directory is); that includes a relative $HOME;
//  - the environment is read at each call (GLib fixes the folders at its
//    first call for the rest of the process).
// When no home is known at all (no usable $HOME and no passwd entry) the
// folders are empty, and their users keep no file: never "/" or a relative
// folder in their place. The runtime folder has no default.
//
// Any thread; nothing is kept between calls. The environment must not change
// meanwhile (only tests change it).
#pragma once

#include <filesystem>

namespace sys {

enum class UserFolderKind { kConfig, kData, kState, kRuntime };

// $HOME when absolute, else the passwd entry's home when absolute, else empty.
std::filesystem::path UserHomeFolder();

// The user's base folder of a kind (e.g. ~/.config); empty when unknown.
std::filesystem::path UserBaseFolder(UserFolderKind kind);

// The console's own folder of a kind: "pelmora" in the base folder; empty
// when the base folder is unknown.
std::filesystem::path ConsoleFolder(UserFolderKind kind);

// Creates each missing folder of path, private to the user as the XDG base
// directory rules ask; a folder that already exists (or another thread has
// just made) is fine. Stops at the first folder it cannot make; whoever then
// opens a file there reports the failure with the file's own path.
void MakePrivateFolders(const std::filesystem::path& path);

}  // namespace sys
