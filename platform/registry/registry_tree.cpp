/*
 * Implements name comparison, path splitting and key lookup for the in-memory registry tree. Find
 * walks an existing path and stops at the first missing level, while Create walks the same parts
 * and inserts each missing level.
 */
#include "platform/registry/registry_tree.h"

#include <algorithm>

namespace registry {

namespace {

// Only ASCII a to z fold, so other characters compare by their code unit.
wchar_t Fold(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

}  // namespace

bool NameLess::operator()(const std::wstring& a, const std::wstring& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](wchar_t x, wchar_t y) { return Fold(x) < Fold(y); });
}

std::vector<std::wstring> SplitKeyPath(std::wstring_view path) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L'\\', start);
    if (end == std::wstring_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

RegistryTree::RegistryTree() {
  machine_.subkeys[L"SOFTWARE"];
  user_.subkeys[L"Software"];
}

const Key* RegistryTree::Find(Root root, std::wstring_view path) const {
  const Key* key = &RootKey(root);
  for (const auto& part : SplitKeyPath(path)) {
    auto it = key->subkeys.find(part);
    if (it == key->subkeys.end()) return nullptr;
    key = &it->second;
  }
  return key;
}

Key* RegistryTree::Find(Root root, std::wstring_view path) {
  return const_cast<Key*>(static_cast<const RegistryTree*>(this)->Find(root, path));
}

Key& RegistryTree::Create(Root root, std::wstring_view path) {
  Key* key = &RootKey(root);
  // operator[] inserts a missing level under the spelling given here; an existing level keeps its
  // first spelling because NameLess matches it.
  for (auto& part : SplitKeyPath(path)) key = &key->subkeys[part];
  return *key;
}

}  // namespace registry
