// RegistryStore: the registry kept in one JSON file, shared by every console
// process of the user.
//
// Each Read or Modify is one transaction: it takes a lock on "<file>.lock"
// (flock: shared to read, exclusive to modify), reads the whole file, and a
// Modify writes the whole tree back to a temporary file in the same folder,
// flushes it and renames it over the file, so a reader sees the old content
// or the new, never a part. A missing file reads as a fresh tree
// (RegistryTree()); so does a corrupt one (not the JSON written here), which
// the next Modify keeps aside as "<file>.corrupt-<UTC time>" before it
// replaces it. A file that exists but cannot be read fails both Read and
// Modify: its content is unknown, so nothing is written over it. Values of
// types this console does not know are kept as they are.
//
// The default store is "registry.json" in the console's config folder
// (sys::ConsoleFolder); SetRegistryDirectory moves it, for tests and headless
// runs. A store without a file (the user has no known home) reads as a fresh
// tree and stores nothing. Thread: any; a transaction blocks while another process or thread
// holds the lock.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/registry/registry_tree.h"

namespace registry {

class RegistryStore {
 public:
  explicit RegistryStore(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& File() const { return file_; }

  // Runs fn on the current content; false (fn not run) when the lock could
  // not be taken or the file could not be read.
  bool Read(const std::function<void(const RegistryTree&)>& fn) const;
  // Runs fn on the current content and, when it answers true, stores the
  // changed tree. Answers fn's answer, or false when the file could not be
  // read or the store failed (nothing changed then).
  bool Modify(const std::function<bool(RegistryTree&)>& fn);

 private:
  std::filesystem::path file_;
};

// The JSON form of a tree, and back (a malformed text gives a fresh tree and
// false).
std::string TreeToJson(const RegistryTree& tree);
bool TreeFromJson(const std::string& text, RegistryTree* tree);

// The default store's folder: "" restores the console's config folder.
void SetRegistryDirectory(const std::filesystem::path& dir);
std::filesystem::path RegistryDirectory();
RegistryStore DefaultRegistry();

}  // namespace registry
