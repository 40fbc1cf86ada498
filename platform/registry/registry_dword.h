// The console's DWORD settings in the registry: the three operations its
// start-up, login dialog and main dialog use, over the default store
// (registry_store.h). Each is one locked transaction of that store.
// Thread: any (the console calls them on the UI thread).
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry/registry_tree.h"

namespace registry {

// True when the key at path exists under root.
bool OpenRegistryKey(Root root, const std::wstring& path);

// Sets the DWORD value name in parent\subkey. The parent must exist (false
// and nothing created otherwise); the subkey, which may hold several levels,
// is created when missing. False when the store could not be written. A
// value that is already as asked is left as it is (the file is not written).
bool WriteRegistryDword(Root root, const std::wstring& parent, const std::wstring& subkey,
                        const std::wstring& name, uint32_t value);

// Reads the DWORD value name of parent\subkey into *value. False, with
// *value unchanged, when a key or the value is missing or the value is not
// a DWORD.
bool ReadRegistryDword(Root root, const std::wstring& parent, const std::wstring& subkey,
                       const std::wstring& name, uint32_t* value);

}  // namespace registry
