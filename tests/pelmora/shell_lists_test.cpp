// The page's lists (integer lists, video member names) and the process's id
// generator.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pelmora/shell_support.h"

namespace {

// Each piece is read as a leading number. Leading spaces and a sign are allowed, trailing text is
// ignored (12abc gives 12), and no number gives 0. Values out of range are clamped to the int32
// limits. Empty text still gives one 0, and an empty separator leaves the text as one piece.
TEST(SplitIntListTest, EveryPieceIsANumber) {
  const struct {
    const char* text;
    const char* separator;
    std::vector<int32_t> values;
  } cases[] = {
      {"12,,7", ",", {12, 0, 7}},
      {"5", ",", {5}},
      {"", ",", {0}},
      {",", ",", {0, 0}},
      {" 12abc,-3,+4", ",", {12, -3, 4}},
      {"x,99999999999,-99999999999", ",", {0, INT32_MAX, INT32_MIN}},
      {"1;;2;;3", ";;", {1, 2, 3}},
      {"1,2", "", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pelmora::SplitIntList(c.text, c.separator), c.values);
  }
}

TEST(MemberNameMapTest, PairsAreMatchedFromTheEnd) {
  using Names = std::map<int32_t, std::wstring>;
  const struct {
    const wchar_t* ids;
    const wchar_t* names;
    Names expected;
  } cases[] = {
      {L"11;22;33", L"A;B;C", {{11, L"A"}, {22, L"B"}, {33, L"C"}}},
      {L"11;22;33", L"A;B", {{11, L""}, {22, L"A"}, {33, L"B"}}},
      {L"11;22", L"A;B;C", {{11, L"A;B"}, {22, L"C"}}},
      {L"11", L"", {{11, L""}}},
      {L"11;x;33", L"A;B;C", {}},  // one id that is no number refuses the list
      {L" 7 ;+8;-9", L"a;b;c", {{7, L"a"}, {8, L"b"}, {-9, L"c"}}},
      {L"+-5;99999999999;;5x", L"a;b;c;d", {}},
      {L"", L"A", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids);
    pelmora::MemberNameMap map;
    EXPECT_EQ(map.Record(c.ids, c.names), !c.expected.empty());
    EXPECT_EQ(map.Snapshot(), c.expected);
  }

  pelmora::MemberNameMap map;
  ASSERT_TRUE(map.Record(L"1", L"one"));
  EXPECT_FALSE(map.Record(std::wstring(100, L'1') + L";5", L"long;five"));  // an id over 99 characters
  EXPECT_FALSE(map.Record(L"5;7;", L"a;b;c"));  // an empty id
  // A refused list leaves the map as it was.
  EXPECT_EQ(map.Snapshot(), (Names{{1, L"one"}}));
}

TEST(MemberNameMapTest, FirstNameStaysUntilCleared) {
  pelmora::MemberNameMap map;
  map.Record(L"11;22", L"A;B");
  map.Record(L"22;33", L"X;Y");
  // Record does not overwrite an id it already has, so 22 keeps "B" until Clear.
  EXPECT_EQ(map.Find(22), std::wstring(L"B"));
  EXPECT_EQ(map.Find(33), std::wstring(L"Y"));
  EXPECT_EQ(map.Find(44), std::nullopt);
  map.Clear();
  EXPECT_EQ(map.Find(11), std::nullopt);
  map.Record(L"22", L"X");
  EXPECT_EQ(map.Find(22), std::wstring(L"X"));
}

TEST(MemberNameMapTest, WriterAndReaderThreadsShareTheMap) {
  pelmora::MemberNameMap& names = pelmora::MemberNames();
  names.Clear();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      // The reader polls while the writer records, and any name it finds must be whole.
      if (auto name = names.Find(500)) {
        EXPECT_EQ(*name, L"n500");
      }
    }
  });
  for (int i = 0; i < 1000; ++i) names.Record(std::to_wstring(i), L"n" + std::to_wstring(i));
  done = true;
  reader.join();
  EXPECT_EQ(names.Snapshot().size(), 1000u);
  names.Clear();
}

TEST(NextRandomIdTest, StaysInRangeAndVariesAcrossThreads) {
  std::vector<std::vector<uint32_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& out : drawn) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 5000; ++i) out.push_back(pelmora::NextRandomId());
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint32_t> distinct;
  for (const auto& out : drawn) {
    for (uint32_t id : out) {
      ASSERT_GE(id, 1u);
      // Every id must be between 1 and 32767, from any of the four threads.
      ASSERT_LE(id, 32767u);
      distinct.insert(id);
    }
  }
  // 20000 draws from 32767 values: a working generator gives well over half distinct.
  EXPECT_GT(distinct.size(), 10000u);
}

}  // namespace
