/*
 * Lets a web page call the console's methods through a dispatch interface. GetIDsOfNames turns a
 * method name into its number from a fixed table; Invoke finds the table row of that number,
 * checks the argument count and types for a method call, fills a default answer for a property
 * read, and then runs the matching PageMethods member on target_. Arguments arrive in reverse
 * order and are read in page order through Args.
 */
#include "pelmora/impidispatch.h"

#include <cwctype>
#include <limits>
#include <utility>

#include "platform/com/js_number.h"

namespace pelmora {

namespace {

using com::DISPID;
using com::HRESULT;
using com::VARIANT;
constexpr PageArg I = PageArg::Int;
constexpr PageArg T = PageArg::Text;

// Built before anything else runs (constant initialisation), so that a page
// can never see a partly built table.
constexpr std::array<PageMethodEntry, 27> kTable{{
    {L"I_InitializeOcx", 8, 2, {I, I}, PageAnswer::None},
    {L"m_group_in", 9, 2, {I, T}, PageAnswer::Bool},
    {L"m_group_out", 12, 1, {I, I}, PageAnswer::None},
    {L"m_temp_group_call", 10, 2, {I, T}, PageAnswer::None},
    {L"m_temp_group_close", 11, 1, {I, I}, PageAnswer::None},
    {L"m_record_insome", 13, 0, {I, I}, PageAnswer::None},
    {L"m_record_inone", 14, 2, {I, I}, PageAnswer::None},
    {L"m_record_out", 15, 0, {I, I}, PageAnswer::None},
    {L"m_hang", 16, 2, {I, I}, PageAnswer::None},
    {L"m_broad_play", 17, 2, {T, I}, PageAnswer::None},
    {L"m_broad_play_stop", 18, 1, {T, I}, PageAnswer::None},
    {L"m_canSpeak", 19, 0, {I, I}, PageAnswer::Int},
    {L"m_getOcxDirectory", 20, 2, {I, I}, PageAnswer::Text},
    {L"m_uninitizlizeOcx", 21, 0, {I, I}, PageAnswer::None},
    {L"m_select_language", 22, 1, {T, I}, PageAnswer::None},
    {L"m_video_call", 23, 2, {I, T}, PageAnswer::None},
    {L"m_video_call_close", 24, 1, {T, I}, PageAnswer::None},
    {L"m_CloseVideoWin", 25, 0, {I, I}, PageAnswer::None},
    {L"m_ShowVideoWin", 26, 0, {I, I}, PageAnswer::None},
    {L"m_HideVideoWin", 27, 0, {I, I}, PageAnswer::None},
    {L"m_CHeckVideoStatus", 28, 0, {I, I}, PageAnswer::Int},
    {L"m_CHeckSingelVideo", 29, 0, {I, I}, PageAnswer::Int},
    {L"m_CHeckVersion", 30, 1, {T, I}, PageAnswer::None},
    {L"m_CBrushVideoWin", 31, 1, {I, I}, PageAnswer::None},
    {L"m_video_member_name", 32, 2, {T, T}, PageAnswer::None},
    {L"m_StopPlayWarn", 33, 0, {I, I}, PageAnswer::None},
    {L"m_SetVideoNum", 34, 1, {I, I}, PageAnswer::None},
}};

// Exact, case-sensitive match against the table; no match is DISPID_UNKNOWN.
DISPID IdOfName(const std::wstring& name) {
  for (const auto& e : kTable) {
    if (name == e.name) return e.id;
  }
  return com::DISPID_UNKNOWN;
}

// A number may arrive as a 32-bit integer or as a double; text only as a BSTR.
bool ArgTypeFits(const VARIANT& v, PageArg kind) {
  if (kind == PageArg::Text) return v.vt == com::VT_BSTR;
  return v.vt == com::VT_I4 || v.vt == com::VT_R8;
}

// The page's positional arguments, first in the page's order at index 0.
class Args {
 public:
  Args(const com::DISPPARAMS* p) : p_(p) {}
  com::UINT Count() const { return p_ ? p_->cArgs - Named() : 0; }
  // The page's n-th argument (0-based, page order).
  const VARIANT& At(com::UINT n) const { return p_->rgvarg[Index(n)]; }
  // rgvarg holds the last argument first: with cArgs 2, the page's argument 0 is rgvarg[1].
  com::UINT Index(com::UINT n) const { return p_->cArgs - 1 - n; }
  int32_t Int(com::UINT n) const {
    const VARIANT& v = At(n);
    // A double is converted through com::ToInt32; an integer is taken as it is.
    return v.vt == com::VT_R8 ? com::ToInt32(v.dblVal) : v.lVal;
  }
  std::wstring Text(com::UINT n) const { return At(n).bstrVal.Text(); }

 private:
  // Named arguments are not counted as positional, and never more than cArgs are subtracted.
  com::UINT Named() const { return p_->cNamedArgs <= p_->cArgs ? p_->cNamedArgs : p_->cArgs; }
  const com::DISPPARAMS* p_;
};

// A null params counts as no arguments, so only rows with argc 0 pass with it. Only the first argc
// kinds of a row are checked; on a wrong type argerr gets the rgvarg index, not the page position.
HRESULT CheckArgs(const PageMethodEntry& e, const com::DISPPARAMS* params, com::UINT* argerr) {
  if (params && params->cArgs > 0 && !params->rgvarg) return com::E_INVALIDARG;
  Args args(params);
  if (args.Count() != e.argc) return com::DISP_E_BADPARAMCOUNT;
  for (com::UINT n = 0; n < e.argc; ++n) {
    if (!ArgTypeFits(args.At(n), e.args[n])) {
      if (argerr) *argerr = args.Index(n);
      return com::DISP_E_TYPEMISMATCH;
    }
  }
  return com::S_OK;
}

// The default answer of a property read, chosen by the row's answer kind: 0, a null BSTR, or a
// bool of 1 for both None and Bool rows.
void PropertyGet(const PageMethodEntry& e, VARIANT* result) {
  com::VariantInit(result);
  switch (e.answer) {
    case PageAnswer::Int:
      *result = com::MakeI4(0);
      break;
    case PageAnswer::Text:
      *result = com::MakeBstr(com::Bstr::Null());
      break;
    case PageAnswer::None:
    case PageAnswer::Bool:
      *result = com::MakeBool(1);  // 1, not VARIANT_TRUE
      break;
  }
}

// Runs the body of e with the checked arguments; writes its answer into the
// value field of result (when given) without changing result's type.
void RunBody(PageMethods& m, DISPID id, const Args& a, VARIANT* result) {
  // Writes only the value field, so the answer's type is the one PropertyGet set when the caller
  // asked for both a method call and a read.
  auto answer_int = [&](int32_t v) {
    if (result) result->lVal = v;
  };
  switch (id) {
    case 8: m.I_InitializeOcx(a.Int(0), a.Int(1)); break;
    case 9: {
      bool joined = m.m_group_in(a.Int(0), a.Text(1));
      if (result) result->boolVal = joined ? 1 : 0;
      break;
    }
    case 10: m.m_temp_group_call(a.Int(0), a.Text(1)); break;
    case 11: m.m_temp_group_close(a.Int(0)); break;
    case 12: m.m_group_out(a.Int(0)); break;
    case 13: m.m_record_insome(); break;
    case 14: m.m_record_inone(a.Int(0), a.Int(1)); break;
    case 15: m.m_record_out(); break;
    case 16: m.m_hang(a.Int(0), a.Int(1)); break;
    case 17: m.m_broad_play(a.Text(0), a.Int(1)); break;
    case 18: m.m_broad_play_stop(a.Text(0)); break;
    case 19: answer_int(m.m_canSpeak()); break;
    case 20: {
      std::wstring dir = m.m_getOcxDirectory(a.Int(0), a.Int(1));
      if (result) result->bstrVal = com::Bstr(std::move(dir));
      break;
    }
    case 21: m.m_uninitizlizeOcx(); break;
    case 22: m.m_select_language(a.Text(0)); break;
    case 23: m.m_video_call(a.Int(0), a.Text(1)); break;
    case 24: break;  // the text is read and dropped; nothing runs
    case 25: m.m_CloseVideoWin(); break;
    case 26: m.m_ShowVideoWin(); break;
    case 27: m.m_HideVideoWin(); break;
    case 28: answer_int(m.m_CHeckVideoStatus()); break;
    case 29: answer_int(m.m_CHeckSingelVideo()); break;
    // The version text becomes a number through PageTextToNumber, so "3.5" gives 3.
    case 30: m.m_CHeckVersion(PageTextToNumber(a.Text(0))); break;
    case 31: m.m_CBrushVideoWin(a.Int(0)); break;
    case 32: m.m_video_member_name(a.Text(0), a.Text(1)); break;
    case 33: m.m_StopPlayWarn(); break;
    case 34: m.m_SetVideoNum(a.Int(0)); break;
    default: break;
  }
}

}  // namespace

const std::array<PageMethodEntry, 27>& PageMethodTable() { return kTable; }

// Linear search; the table is not in id order (m_group_out, 12, comes before 10 and 11).
const PageMethodEntry* FindPageMethod(DISPID id) {
  for (const auto& e : kTable) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Skips leading white space, takes one optional sign, then the digits up to the first non-digit;
// no digits give 0. Out-of-range values clamp: "99999999999" stops growing past 2147483648 and
// returns 2147483647.
int32_t PageTextToNumber(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  // Accumulate in 64 bits and stop growing once past the 32-bit range.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    if (value <= kLimit) value = value * 10 + (text[i] - L'0');
  }
  // kLimit is one past INT32_MAX so that "-2147483648" reaches 2147483648, negates to INT32_MIN
  // and is returned unclamped.
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Only IID_IDispatch is answered, with a reference added; any other id gets E_NOINTERFACE and
// *object set to null.
HRESULT CImpIDispatch::QueryInterface(const com::IID& iid, void** object) {
  if (!object) return com::E_POINTER;
  *object = nullptr;
  if (iid == com::IID_IDispatch) {
    *object = static_cast<com::IDispatch*>(this);
    AddRef();
    return com::S_OK;
  }
  return com::E_NOINTERFACE;
}

// The count wraps like the 32-bit integer it is, instead of overflowing.
com::ULONG CImpIDispatch::AddRef() {
  ref_count_ = static_cast<int32_t>(static_cast<uint32_t>(ref_count_) + 1u);
  return static_cast<com::ULONG>(ref_count_);
}

// Only counts down; nothing here frees the object at zero.
com::ULONG CImpIDispatch::Release() {
  ref_count_ = static_cast<int32_t>(static_cast<uint32_t>(ref_count_) - 1u);
  return static_cast<com::ULONG>(ref_count_);
}

// No type information is offered; names reach ids only through GetIDsOfNames.
HRESULT CImpIDispatch::GetTypeInfoCount(com::UINT*) { return com::E_NOTIMPL; }

HRESULT CImpIDispatch::GetTypeInfo(com::UINT, com::LCID, com::ITypeInfo**) { return com::E_NOTIMPL; }

HRESULT CImpIDispatch::GetIDsOfNames(const com::IID&, const std::wstring* names, com::UINT cNames,
                                     com::LCID, DISPID* ids) {
  if (!names || cNames == 0) return com::E_INVALIDARG;
  if (!ids) return com::E_POINTER;
  // Only the first name counts; every slot gets its id.
  DISPID id = IdOfName(names[0]);
  for (com::UINT i = 0; i < cNames; ++i) ids[i] = id;
  // An unknown name still fills every slot with DISPID_UNKNOWN before the error is returned.
  return id == com::DISPID_UNKNOWN ? com::DISP_E_UNKNOWNNAME : com::S_OK;
}

HRESULT CImpIDispatch::Invoke(DISPID id, const com::IID&, com::LCID, com::WORD flags,
                              com::DISPPARAMS* params, VARIANT* result, com::EXCEPINFO*,
                              com::UINT* argerr) {
  // An id not in the table is accepted with S_OK and does nothing.
  const PageMethodEntry* e = FindPageMethod(id);
  if (!e) return com::S_OK;
  const bool method = (flags & com::DISPATCH_METHOD) != 0;
  const bool get = (flags & com::DISPATCH_PROPERTYGET) != 0;
  // Arguments are checked only for a method call; a read alone neither checks them nor runs the
  // body.
  if (method) {
    HRESULT hr = CheckArgs(*e, params, argerr);
    if (com::Failed(hr)) return hr;
  }
  if (get && result) PropertyGet(*e, result);
  // With no target_ set, a method call still succeeds but runs nothing; result then holds only
  // what PropertyGet wrote.
  if (method && target_) RunBody(*target_, id, Args(params), result);
  return com::S_OK;
}

}  // namespace pelmora
