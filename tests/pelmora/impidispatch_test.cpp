/*
 * Drives CImpIDispatch, the dispatch bridge the pages call, against RecordingPageMethods, which
 * records each body call with its arguments and hands back preset answers. Names resolve
 * case-sensitively to fixed ids listed in PageMethodTable. Invoke with DISPATCH_PROPERTYGET alone
 * answers a typed default and runs nothing. With DISPATCH_METHOD it first checks the argument
 * count and types against the table, then runs the body with the arguments restored to page order
 * and writes the answer. Puts, ids outside the table and a null page-methods object run no body
 * and still return S_OK. The last tests pin reference counting, QueryInterface and the missing
 * type information.
 */
#include "pelmora/impidispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "tests/support/recording_page_methods.h"

namespace {

using com::VARIANT;
using pelmora::CImpIDispatch;
using testing_support::PageCall;
using testing_support::RecordingPageMethods;

// kBoth combines method and property-get; with it the bridge both runs the body and writes a fully
// typed answer.
constexpr com::WORD kMethod = com::DISPATCH_METHOD;
constexpr com::WORD kGet = com::DISPATCH_PROPERTYGET;
constexpr com::WORD kBoth = com::DISPATCH_METHOD | com::DISPATCH_PROPERTYGET;

// Builders for the two argument kinds the table mostly uses: VT_I4 and BSTR.
VARIANT I4(int32_t v) { return com::MakeI4(v); }
VARIANT Str(const wchar_t* s) { return com::MakeBstr(std::wstring(s)); }

// A result variant the bridge must not touch: any write shows.
VARIANT Sentinel() {
  // lVal and boolVal are overwritten as well, so any write to either field makes the result differ
  // from a fresh Sentinel().
  VARIANT v = com::MakeBstr(std::wstring(L"untouched"));
  v.lVal = 77;
  v.boolVal = 77;
  return v;
}

// One Invoke's return code, result variant and argument-error index.
struct Outcome {
  com::HRESULT hr;
  VARIANT result;
  com::UINT argerr;
};

class BridgeTest : public ::testing::Test {
 protected:
  // Every fixture test starts with the bridge wired to page_.
  BridgeTest() { bridge_.SetPageMethods(&page_); }

  com::DISPID Id(const std::wstring& name) {
    com::DISPID id = 0;
    // A failed lookup fails the test and returns id 0.
    EXPECT_EQ(bridge_.GetIDsOfNames(com::IID_NULL, &name, 1, com::LOCALE_USER_DEFAULT, &id), com::S_OK) << "name";
    return id;
  }

  // Calls id with the arguments in the page's order (reversed into rgvarg).
  Outcome Call(com::DISPID id, com::WORD flags, std::vector<VARIANT> page_args, VARIANT result = VARIANT{}) {
    // DISPPARAMS holds positional arguments last-first. For example, page arguments {1234, 5678}
    // become rgvarg {5678, 1234}.
    std::vector<VARIANT> rgvarg(page_args.rbegin(), page_args.rend());
    // No named arguments: the named-id pointer is null and the named count is 0.
    com::DISPPARAMS params{rgvarg.data(), nullptr, static_cast<com::UINT>(rgvarg.size()), 0};
    // argerr is seeded with 999 so the tests can tell when the bridge leaves it untouched.
    Outcome out{0, std::move(result), 999};
    out.hr = bridge_.Invoke(id, com::IID_NULL, com::LOCALE_USER_DEFAULT, flags, &params, &out.result, nullptr,
                            &out.argerr);
    return out;
  }
  Outcome Call(const std::wstring& name, com::WORD flags, std::vector<VARIANT> page_args,
               VARIANT result = VARIANT{}) {
    return Call(Id(name), flags, std::move(page_args), std::move(result));
  }

  RecordingPageMethods page_;
  CImpIDispatch bridge_;
};

// The names and ids the pages rely on, letter case included.
TEST_F(BridgeTest, EveryNameResolvesToItsDispatchId) {
  // Listed in table order. The ids run from 8 to 34 but not in sequence, for example m_group_out
  // is 12 while m_temp_group_call is 10.
  const std::vector<std::pair<std::wstring, com::DISPID>> names = {
      {L"I_InitializeOcx", 8},     {L"m_group_in", 9},          {L"m_group_out", 12},
      {L"m_temp_group_call", 10},  {L"m_temp_group_close", 11}, {L"m_record_insome", 13},
      {L"m_record_inone", 14},     {L"m_record_out", 15},       {L"m_hang", 16},
      {L"m_broad_play", 17},       {L"m_broad_play_stop", 18},  {L"m_canSpeak", 19},
      {L"m_getOcxDirectory", 20},  {L"m_uninitizlizeOcx", 21},  {L"m_select_language", 22},
      {L"m_video_call", 23},       {L"m_video_call_close", 24}, {L"m_CloseVideoWin", 25},
      {L"m_ShowVideoWin", 26},     {L"m_HideVideoWin", 27},     {L"m_CHeckVideoStatus", 28},
      {L"m_CHeckSingelVideo", 29}, {L"m_CHeckVersion", 30},     {L"m_CBrushVideoWin", 31},
      {L"m_video_member_name", 32}, {L"m_StopPlayWarn", 33},    {L"m_SetVideoNum", 34},
  };
  // Asserted first, so indexing PageMethodTable by i below stays in range.
  ASSERT_EQ(names.size(), pelmora::PageMethodTable().size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(Id(names[i].first), names[i].second);
    EXPECT_EQ(pelmora::PageMethodTable()[i].name, names[i].first) << "table order";
  }
}

// Only the first name is looked up, and its id is written into every slot. When the first name is
// unknown, every slot gets -1 even if later names are valid. Matching is exact, so a change of
// case or a trailing blank fails.
TEST_F(BridgeTest, GetIDsOfNamesUsesTheFirstNameForEverySlot) {
  struct Case {
    std::vector<std::wstring> names;
    com::HRESULT hr;
    com::DISPID id;
  };
  const std::vector<Case> cases = {
      {{L"m_hang", L"anything", L"m_canSpeak"}, com::S_OK, 16},
      {{L"m_hang", L"", L"x"}, com::S_OK, 16},
      {{L"M_hang", L"m_hang", L"m_hang"}, com::DISP_E_UNKNOWNNAME, -1},
      {{L"m_Hang", L"a", L"b"}, com::DISP_E_UNKNOWNNAME, -1},
      {{L"m_hanG", L"a", L"b"}, com::DISP_E_UNKNOWNNAME, -1},
      {{L"M_HANG", L"a", L"b"}, com::DISP_E_UNKNOWNNAME, -1},
      {{L"m_hang ", L"a", L"b"}, com::DISP_E_UNKNOWNNAME, -1},
      {{L"m_canspeak", L"a", L"b"}, com::DISP_E_UNKNOWNNAME, -1},
      {{L"", L"m_hang", L"m_hang"}, com::DISP_E_UNKNOWNNAME, -1},
  };
  for (const auto& c : cases) {
    // Seeded with 12345 so any slot the bridge skipped would show.
    std::vector<com::DISPID> ids(c.names.size(), 12345);
    EXPECT_EQ(bridge_.GetIDsOfNames(com::IID_NULL, c.names.data(), static_cast<com::UINT>(c.names.size()),
                                    com::LOCALE_SYSTEM_DEFAULT, ids.data()),
              c.hr);
    EXPECT_EQ(ids, std::vector<com::DISPID>(c.names.size(), c.id));
  }
}

// Reading a method as a property answers its type and runs nothing.
TEST_F(BridgeTest, PropertyReadsAnswerTypedValuesWithoutRunningBodies) {
  // Each table entry is read as a property, with a sentinel result to show what gets written.
  for (const auto& e : pelmora::PageMethodTable()) {
    Outcome out = Call(e.id, kGet, {}, Sentinel());
    EXPECT_EQ(out.hr, com::S_OK);
    VARIANT want;
    // Ids 19, 28 and 29 answer VT_I4 0, id 20 answers a null BSTR, and every other id answers a
    // bool holding 1.
    if (e.id == 19 || e.id == 28 || e.id == 29) {
      want = com::MakeI4(0);
    } else if (e.id == 20) {
      want = com::MakeBstr(com::Bstr::Null());
    } else {
      want = com::MakeBool(1);  // 1, not VARIANT_TRUE
    }
    EXPECT_EQ(out.result, want) << "id " << e.id;
  }
  // Nothing is recorded, so no property read ran a body.
  EXPECT_TRUE(page_.Calls().empty());
}

// Method calls with the table's argument types reach the body with the
// page's arguments in the page's order; the typed answers come back.
TEST_F(BridgeTest, MethodCallsRunTheBodyWithThePagesArguments) {
  // Preset answers that differ from the property-read defaults, so the tests can see that the
  // body's value is the one returned.
  page_.group_in_answer = false;
  page_.can_speak_answer = 1;
  page_.video_status_answer = 1;
  page_.single_video_answer = 0;
  page_.directory_answer = L"/home/u/pelmora/1234/p2p";
  struct Case {
    std::wstring name;
    std::vector<VARIANT> args;
    std::vector<PageCall> calls;
    VARIANT answer;  // with DISPATCH_METHOD | DISPATCH_PROPERTYGET
  };
  const VARIANT kTrue = com::MakeBool(1);
  // m_video_call_close is expected to record no call yet still answer true. m_CHeckVersion takes a
  // string and its body receives the number 5.
  const std::vector<Case> cases = {
      {L"I_InitializeOcx", {I4(1234), I4(86)}, {{"I_InitializeOcx", {1234, 86}}}, kTrue},
      {L"m_group_in", {I4(1234), Str(L"7,8")}, {{"m_group_in", {1234, L"7,8"}}}, com::MakeBool(0)},
      {L"m_group_out", {I4(1234)}, {{"m_group_out", {1234}}}, kTrue},
      {L"m_temp_group_call", {I4(1234), Str(L"5,6")}, {{"m_temp_group_call", {1234, L"5,6"}}}, kTrue},
      {L"m_temp_group_close", {I4(1234)}, {{"m_temp_group_close", {1234}}}, kTrue},
      {L"m_record_insome", {}, {{"m_record_insome", {}}}, kTrue},
      {L"m_record_inone", {I4(1234), I4(5678)}, {{"m_record_inone", {1234, 5678}}}, kTrue},
      {L"m_record_out", {}, {{"m_record_out", {}}}, kTrue},
      {L"m_hang", {I4(1234), I4(5678)}, {{"m_hang", {1234, 5678}}}, kTrue},
      {L"m_broad_play", {Str(L"rec.sil"), I4(2)}, {{"m_broad_play", {L"rec.sil", 2}}}, kTrue},
      {L"m_broad_play_stop", {Str(L"x")}, {{"m_broad_play_stop", {L"x"}}}, kTrue},
      {L"m_canSpeak", {}, {{"m_canSpeak", {}}}, com::MakeI4(1)},
      {L"m_getOcxDirectory", {I4(1234), I4(1)}, {{"m_getOcxDirectory", {1234, 1}}},
       com::MakeBstr(std::wstring(L"/home/u/pelmora/1234/p2p"))},
      {L"m_uninitizlizeOcx", {}, {{"m_uninitizlizeOcx", {}}}, kTrue},
      {L"m_select_language", {Str(L"fr")}, {{"m_select_language", {L"fr"}}}, kTrue},
      {L"m_video_call", {I4(1234), Str(L"5;6")}, {{"m_video_call", {1234, L"5;6"}}}, kTrue},
      {L"m_video_call_close", {Str(L"anything")}, {}, kTrue},
      {L"m_CloseVideoWin", {}, {{"m_CloseVideoWin", {}}}, kTrue},
      {L"m_ShowVideoWin", {}, {{"m_ShowVideoWin", {}}}, kTrue},
      {L"m_HideVideoWin", {}, {{"m_HideVideoWin", {}}}, kTrue},
      {L"m_CHeckVideoStatus", {}, {{"m_CHeckVideoStatus", {}}}, com::MakeI4(1)},
      {L"m_CHeckSingelVideo", {}, {{"m_CHeckSingelVideo", {}}}, com::MakeI4(0)},
      {L"m_CHeckVersion", {Str(L"5")}, {{"m_CHeckVersion", {5}}}, kTrue},
      {L"m_CBrushVideoWin", {I4(3)}, {{"m_CBrushVideoWin", {3}}}, kTrue},
      {L"m_video_member_name", {Str(L"1;2"), Str(L"a;b")}, {{"m_video_member_name", {L"1;2", L"a;b"}}}, kTrue},
      {L"m_StopPlayWarn", {}, {{"m_StopPlayWarn", {}}}, kTrue},
      {L"m_SetVideoNum", {I4(16)}, {{"m_SetVideoNum", {16}}}, kTrue},
  };
  // 27 matches the table size asserted in the first test, so every entry gets a case.
  ASSERT_EQ(cases.size(), 27u);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    // Cleared per case so the recorded calls belong to this case alone.
    page_.Clear();
    Outcome out = Call(c.name, kBoth, c.args, Sentinel());
    EXPECT_EQ(out.hr, com::S_OK);
    EXPECT_EQ(page_.Calls(), c.calls);
    EXPECT_EQ(out.result, c.answer);
  }
}

// The method step alone writes the answer's value field and keeps the type.
TEST_F(BridgeTest, MethodStepAloneKeepsTheResultType) {
  // With DISPATCH_METHOD alone, vt is left as passed in. A VT_EMPTY result keeps VT_EMPTY while
  // lVal gets 1. An I4 result given a bool answer keeps VT_I4 while boolVal gets 1.
  page_.can_speak_answer = 1;
  Outcome out = Call(L"m_canSpeak", kMethod, {});
  EXPECT_EQ(out.result.vt, com::VT_EMPTY);
  EXPECT_EQ(out.result.lVal, 1);
  out = Call(L"m_group_in", kMethod, {I4(1), Str(L"9")}, com::MakeI4(5));
  EXPECT_EQ(out.result.vt, com::VT_I4);
  EXPECT_EQ(out.result.boolVal, 1);
  // No result variant at all: the body still runs.
  page_.Clear();
  VARIANT arg = I4(1);
  com::DISPPARAMS params{&arg, nullptr, 1, 0};
  // Id 12 is m_group_out. The result and argerr pointers are both null, yet the body still runs.
  EXPECT_EQ(bridge_.Invoke(12, com::IID_NULL, 0, kBoth, &params, nullptr, nullptr, nullptr), com::S_OK);
  EXPECT_EQ(page_.Calls(), (std::vector<PageCall>{{"m_group_out", {1}}}));
}

// Leading whitespace is skipped, then an optional sign, then digits up to the first non-digit. No
// digits gives 0, and out-of-range values clamp to the int32 limits. For example, "007x9" gives 7,
// "- 7" gives 0 because the blank stops the parse after the sign, and "2147483648" gives
// INT32_MAX.
TEST_F(BridgeTest, CheckVersionReadsTheNumberAsWtolDoes) {
  const std::vector<std::pair<std::wstring, int32_t>> cases = {
      {L"5", 5},       {L" 5a", 5},        {L"", 0},           {L"abc", 0},          {L"\t\n 42", 42},
      {L"-12", -12},   {L"+7", 7},         {L"- 7", 0},        {L"007x9", 7},        {L"2147483647", 2147483647},
      {L"2147483648", std::numeric_limits<int32_t>::max()},    {L"99999999999999999999", 2147483647},
      {L"-2147483648", std::numeric_limits<int32_t>::min()},   {L"-99999999999", std::numeric_limits<int32_t>::min()},
  };
  for (const auto& [text, number] : cases) {
    page_.Clear();
    EXPECT_EQ(Call(L"m_CHeckVersion", kBoth, {com::MakeBstr(text)}).hr, com::S_OK);
    EXPECT_EQ(page_.Calls(), (std::vector<PageCall>{{"m_CHeckVersion", {number}}})) << "text";
  }
}

// Property puts, ids without a branch and ids no name reaches: S_OK, no body,
// the result untouched.
TEST_F(BridgeTest, PutsAndUnknownIdsDoNothing) {
  struct Case {
    com::DISPID id;
    com::WORD flags;
  };
  // Ids 0 to 3, 7, 35, -1 and 1000 lie outside the table's 8 to 34. Flags 0 with id 16 asks for
  // neither method nor get.
  const std::vector<Case> cases = {
      {16, com::DISPATCH_PROPERTYPUT},    {16, com::DISPATCH_PROPERTYPUTREF}, {19, com::DISPATCH_PROPERTYPUT},
      {0, kBoth},  {1, kBoth},  {2, kBoth}, {3, kBoth}, {7, kBoth}, {35, kBoth}, {-1, kBoth}, {1000, kGet},
      {16, 0},
  };
  for (const auto& c : cases) {
    // Two arguments are passed in every case, so a refusal on count is not what keeps these from
    // running.
    Outcome out = Call(c.id, c.flags, {I4(1), I4(2)}, Sentinel());
    EXPECT_EQ(out.hr, com::S_OK) << c.id;
    EXPECT_EQ(out.result, Sentinel()) << c.id;
  }
  EXPECT_TRUE(page_.Calls().empty());
}

// Calls that do not match the method table are refused before any body runs.
TEST_F(BridgeTest, WrongArgumentCountOrTypeIsRefused) {
  struct Case {
    std::wstring name;
    std::vector<VARIANT> args;
    com::HRESULT hr;
    com::UINT argerr;  // rgvarg index for a type mismatch
  };
  // argerr is the rgvarg index, which is reversed page order. In m_hang {Str, I4} the string is
  // page argument 0 but rgvarg index 1. Count errors leave argerr at 999. m_CHeckVersion refuses
  // VT_R8 and m_SetVideoNum refuses VT_EMPTY.
  const std::vector<Case> cases = {
      {L"m_hang", {I4(1)}, com::DISP_E_BADPARAMCOUNT, 999},
      {L"m_hang", {}, com::DISP_E_BADPARAMCOUNT, 999},
      {L"m_hang", {I4(1), I4(2), I4(3)}, com::DISP_E_BADPARAMCOUNT, 999},
      {L"m_canSpeak", {I4(1)}, com::DISP_E_BADPARAMCOUNT, 999},
      {L"m_broad_play_stop", {}, com::DISP_E_BADPARAMCOUNT, 999},
      {L"m_hang", {Str(L"1234"), I4(2)}, com::DISP_E_TYPEMISMATCH, 1},
      {L"m_hang", {I4(1), com::MakeBool(1)}, com::DISP_E_TYPEMISMATCH, 0},
      {L"m_group_in", {I4(1), I4(2)}, com::DISP_E_TYPEMISMATCH, 0},
      {L"m_select_language", {I4(1)}, com::DISP_E_TYPEMISMATCH, 0},
      {L"m_CHeckVersion", {com::MakeR8(5)}, com::DISP_E_TYPEMISMATCH, 0},
      {L"m_SetVideoNum", {VARIANT{}}, com::DISP_E_TYPEMISMATCH, 0},
      {L"m_video_call_close", {I4(0)}, com::DISP_E_TYPEMISMATCH, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    Outcome out = Call(c.name, kBoth, c.args, Sentinel());
    EXPECT_EQ(out.hr, c.hr);
    EXPECT_EQ(out.argerr, c.argerr);
    // A refused call leaves the result untouched.
    EXPECT_EQ(out.result, Sentinel());
  }
  EXPECT_TRUE(page_.Calls().empty());
  // A property read takes no arguments and is not checked.
  EXPECT_EQ(Call(L"m_hang", kGet, {I4(1)}).hr, com::S_OK);
}

// Script numbers beyond the 32-bit signed range arrive as VT_R8 and are
// taken by ToInt32; the body reads ids back as uint32_t.
TEST_F(BridgeTest, ScriptNumbersBecomeInt32ByToInt32) {
  // Conversion follows ECMAScript ToInt32: truncate, wrap modulo 2^32, and map NaN and infinities
  // to 0. For example, 4294967296+5 gives 5, -1.9 truncates to -1 and reads back as 0xFFFFFFFF,
  // and 1e300 wraps to 0.
  const std::vector<std::pair<double, uint32_t>> cases = {
      {3000000000.0, 3000000000u},  {4294967295.0, 4294967295u}, {2147483648.0, 2147483648u},
      {4294967296.0 + 5, 5u},       {-1.0, 0xFFFFFFFFu},         {1.9, 1u},
      {-1.9, 0xFFFFFFFFu},          {std::nan(""), 0u},          {INFINITY, 0u},
      {1e300, 0u},
  };
  for (const auto& [number, id] : cases) {
    page_.Clear();
    // The first argument is a raw VT_R8 and the second comes from VariantFromScriptNumber. Both
    // must reach the body as the same int32.
    EXPECT_EQ(Call(L"m_hang", kBoth, {com::MakeR8(number), com::VariantFromScriptNumber(number)}).hr, com::S_OK);
    ASSERT_EQ(page_.Calls().size(), 1u);
    const auto& args = page_.Calls()[0].args;
    EXPECT_EQ(static_cast<uint32_t>(std::get<int32_t>(args[0])), id) << number;
    EXPECT_EQ(args[0], args[1]) << number;
  }
}

TEST_F(BridgeTest, NamedArgumentsAreSkipped) {
  // Named arguments fill the first cNamedArgs slots of rgvarg. Here 99 is skipped and the body
  // sees 1234, 5678.
  std::vector<VARIANT> rgvarg = {I4(99), I4(5678), I4(1234)};  // named first, then last..first
  com::DISPID named = 0;
  com::DISPPARAMS params{rgvarg.data(), &named, 3, 1};
  EXPECT_EQ(bridge_.Invoke(16, com::IID_NULL, 0, kMethod, &params, nullptr, nullptr, nullptr), com::S_OK);
  EXPECT_EQ(page_.Calls(), (std::vector<PageCall>{{"m_hang", {1234, 5678}}}));
}

TEST_F(BridgeTest, WithoutAMainDialogNoBodyRuns) {
  // With no page-methods object, m_canSpeak still returns S_OK and answers VT_I4 0.
  bridge_.SetPageMethods(nullptr);
  Outcome out = Call(L"m_canSpeak", kBoth, {});
  EXPECT_EQ(out.hr, com::S_OK);
  EXPECT_EQ(out.result, com::MakeI4(0));
  EXPECT_TRUE(page_.Calls().empty());
}

// Only IID_IDispatch is accepted; even IID_IUnknown is refused. A refusal sets *out to null, and a
// null out pointer gives E_POINTER. RefCount is 1 after the first call and stays 1 through the
// refusals.
TEST(CImpIDispatchObject, QueryInterfaceAnswersIDispatchOnly) {
  CImpIDispatch bridge;
  void* out = &bridge;
  EXPECT_EQ(bridge.QueryInterface(com::IID_IDispatch, &out), com::S_OK);
  EXPECT_EQ(out, static_cast<com::IDispatch*>(&bridge));
  EXPECT_EQ(bridge.RefCount(), 1);
  for (const com::IID& iid : {com::IID_IUnknown, com::IID_NULL, com::IID_IDocHostUIHandler}) {
    out = &bridge;
    EXPECT_EQ(bridge.QueryInterface(iid, &out), com::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(bridge.QueryInterface(com::IID_IDispatch, nullptr), com::E_POINTER);
  EXPECT_EQ(bridge.RefCount(), 1);
}

// Release goes below zero instead of destroying the object: -1, then -2. AddRef climbs back
// through -1, 0 and 1, and afterwards lookup and Invoke still reach the body.
TEST(CImpIDispatchObject, ReleaseAtZeroAnswersMinusOneAndTheObjectStaysUsable) {
  RecordingPageMethods page;
  CImpIDispatch bridge;
  bridge.SetPageMethods(&page);
  EXPECT_EQ(static_cast<int32_t>(bridge.Release()), -1);
  EXPECT_EQ(static_cast<int32_t>(bridge.Release()), -2);
  EXPECT_EQ(bridge.AddRef(), static_cast<com::ULONG>(-1));
  EXPECT_EQ(bridge.AddRef(), 0u);
  EXPECT_EQ(bridge.AddRef(), 1u);
  std::wstring name = L"m_StopPlayWarn";
  com::DISPID id = 0;
  EXPECT_EQ(bridge.GetIDsOfNames(com::IID_NULL, &name, 1, 0, &id), com::S_OK);
  com::DISPPARAMS none;
  EXPECT_EQ(bridge.Invoke(id, com::IID_NULL, 0, kMethod, &none, nullptr, nullptr, nullptr), com::S_OK);
  EXPECT_EQ(page.Calls().size(), 1u);
}

// Both calls return E_NOTIMPL without writing their out parameters. count stays 7 and info keeps
// its marker value.
TEST(CImpIDispatchObject, NoTypeInformation) {
  CImpIDispatch bridge;
  com::UINT count = 7;
  com::ITypeInfo* info = reinterpret_cast<com::ITypeInfo*>(&count);
  EXPECT_EQ(bridge.GetTypeInfoCount(&count), com::E_NOTIMPL);
  EXPECT_EQ(bridge.GetTypeInfo(0, 0, &info), com::E_NOTIMPL);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(info, reinterpret_cast<com::ITypeInfo*>(&count));
}

}  // namespace
