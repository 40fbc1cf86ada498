// The registry's content in memory: two roots, each a tree of keys holding
// typed values. Key and value names compare without regard to ASCII letter
// case and keep the spelling they were created with, as the registry does.
// Paths are "\"-separated; empty parts (a leading, trailing or doubled "\")
// are skipped, and an empty path names the root itself.
//
// A fresh tree holds the keys every machine has: "SOFTWARE" under the local
// machine and "Software" under the current user.
// Thread: a tree is a plain value; RegistryStore guards the shared copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace registry {

enum class Root : uint8_t { CurrentUser, LocalMachine };
inline constexpr Root HKEY_CURRENT_USER = Root::CurrentUser;
inline constexpr Root HKEY_LOCAL_MACHINE = Root::LocalMachine;

// Value types, numbered as the registry numbers them. Kept: a value of a type
// this console does not read (written by a later version, say), carried as the
// store held it so that rewriting the store does not lose it.
enum class ValueType : uint32_t { String = 1 /* REG_SZ */, Dword = 4 /* REG_DWORD */, Kept = 0xFFFFFFFF };

struct Value {
  ValueType type = ValueType::Dword;
  uint32_t dword = 0;
  std::wstring text;
  std::string kept;  // Kept: the value as the store's text held it
  static Value Dword(uint32_t v) { return Value{ValueType::Dword, v, {}, {}}; }
  static Value String(std::wstring s) { return Value{ValueType::String, 0, std::move(s), {}}; }
  bool operator==(const Value&) const = default;
};

struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

struct Key {
  std::map<std::wstring, Key, NameLess> subkeys;
  std::map<std::wstring, Value, NameLess> values;
};

std::vector<std::wstring> SplitKeyPath(std::wstring_view path);

class RegistryTree {
 public:
  RegistryTree();  // the fresh tree

  // nullptr when a key of the path is missing.
  const Key* Find(Root root, std::wstring_view path) const;
  Key* Find(Root root, std::wstring_view path);
  // Opens or creates every level of path.
  Key& Create(Root root, std::wstring_view path);

  const Key& RootKey(Root root) const { return root == Root::LocalMachine ? machine_ : user_; }
  Key& RootKey(Root root) { return root == Root::LocalMachine ? machine_ : user_; }

 private:
  Key user_;
  Key machine_;
};

}  // namespace registry
