// The console's DWORD settings in the registry: "AllowMoreOpen", "UrlCode"
// and "UrlCodeVek", all under the local machine's "SOFTWARE", subkey
// "Pelmora\". Thread: UI thread (the registry layer itself takes any).
#pragma once

#include <cstdint>

#include "platform/registry/registry_dword.h"

namespace pelmora {

inline bool ReadConsoleDword(const wchar_t* name, uint32_t* value) {
  return registry::ReadRegistryDword(registry::HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora\\", name, value);
}

inline bool WriteConsoleDword(const wchar_t* name, uint32_t value) {
  return registry::WriteRegistryDword(registry::HKEY_LOCAL_MACHINE, L"SOFTWARE", L"Pelmora\\", name, value);
}

}  // namespace pelmora
