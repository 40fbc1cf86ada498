// Names of the members of a video call, as the page gives them.
#include <charconv>
#include <utility>
#include <vector>

#include "pelmora/shell_support.h"
#include "platform/sys/text_convert.h"

namespace pelmora {
namespace {

constexpr size_t kMaxIdChars = 99;

// A decimal integer in 32 bits, blanks around it and a sign allowed.
std::optional<int32_t> ParseMemberId(std::wstring_view text) {
  if (text.size() > kMaxIdChars) return std::nullopt;
  std::string s = sys::WideToUtf8(text);
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const size_t last = s.find_last_not_of(" \t");
  std::string_view digits(s.data() + first, last - first + 1);
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return std::nullopt;
  }
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Splits the last ";"-separated element off list; with no ";" the whole
// list is the element and the list becomes empty.
std::wstring TakeLast(std::wstring& list) {
  const size_t semi = list.rfind(L';');
  if (semi == std::wstring::npos) return std::exchange(list, std::wstring());
  std::wstring last = list.substr(semi + 1);
  list.erase(semi);
  return last;
}

}  // namespace

bool MemberNameMap::Record(const std::wstring& id_list, const std::wstring& name_list) {
  std::wstring ids = id_list;
  std::wstring names = name_list;
  // Paired first, recorded only when every id is a number.
  std::vector<std::pair<int32_t, std::wstring>> pairs;
  while (ids.find(L';') != std::wstring::npos) {
    const auto value = ParseMemberId(TakeLast(ids));
    if (!value) return false;
    pairs.emplace_back(*value, TakeLast(names));
  }
  const auto value = ParseMemberId(ids);
  if (!value) return false;
  pairs.emplace_back(*value, std::move(names));
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, name] : pairs) names_.emplace(id, std::move(name));
  return true;
}

std::optional<std::wstring> MemberNameMap::Find(int32_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = names_.find(id);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

std::map<int32_t, std::wstring> MemberNameMap::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return names_;
}

void MemberNameMap::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  names_.clear();
}

MemberNameMap& MemberNames() {
  // Never destroyed: the caption thread may still read while the process exits.
  static MemberNameMap* names = new MemberNameMap;
  return *names;
}

}  // namespace pelmora
