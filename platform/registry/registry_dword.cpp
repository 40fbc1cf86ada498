#include "platform/registry/registry_dword.h"

#include "platform/registry/registry_store.h"

namespace registry {

bool OpenRegistryKey(Root root, const std::wstring& path) {
  bool found = false;
  DefaultRegistry().Read([&](const RegistryTree& tree) { found = tree.Find(root, path) != nullptr; });
  return found;
}

bool WriteRegistryDword(Root root, const std::wstring& parent, const std::wstring& subkey,
                        const std::wstring& name, uint32_t value) {
  bool held = false;
  const bool stored = DefaultRegistry().Modify([&](RegistryTree& tree) {
    Key* p = tree.Find(root, parent);
    if (!p) return false;
    Key* key = p;
    for (auto& part : SplitKeyPath(subkey)) key = &key->subkeys[part];
    // A value already as asked is not written again (a flushed rewrite of
    // the whole file is what a write costs).
    const auto it = key->values.find(name);
    held = it != key->values.end() && it->second == Value::Dword(value);
    if (held) return false;
    // Keep the spelling of an existing value name, as the registry does.
    key->values[name] = Value::Dword(value);
    return true;
  });
  return stored || held;
}

bool ReadRegistryDword(Root root, const std::wstring& parent, const std::wstring& subkey,
                       const std::wstring& name, uint32_t* value) {
  bool found = false;
  DefaultRegistry().Read([&](const RegistryTree& tree) {
    const Key* p = tree.Find(root, parent);
    if (!p) return;
    const Key* key = p;
    for (const auto& part : SplitKeyPath(subkey)) {
      auto it = key->subkeys.find(part);
      if (it == key->subkeys.end()) return;
      key = &it->second;
    }
    auto it = key->values.find(name);
    if (it == key->values.end() || it->second.type != ValueType::Dword) return;
    if (value) *value = it->second.dword;
    found = true;
  });
  return found;
}

}  // namespace registry
