// CImpIDispatch: the window.external object of the dispatch service's pages.
//
// A hand-written IDispatch without type library: GetIDsOfNames turns one of 27
// method names (case-sensitive) into its dispatch id; Invoke reads the page's
// arguments and runs the main dialog's body of that name (PageMethods).
//
// Ownership: the application creates the one instance at start-up and deletes
// it at exit; Release never frees it (the count only records references).
// The page-method target is set by whoever makes the main dialog the main
// window, and cleared before that dialog goes; without a target a method call
// runs no body.
// Thread: UI thread only (the page's script thread), like every body.
#pragma once

#include <array>
#include <cstdint>

#include "pelmora/page_methods.h"
#include "platform/com/dispatch.h"

namespace pelmora {

enum class PageArg : uint8_t { Int, Text };
// What the method step hands back; None means "nothing" for the method step
// and VT_BOOL 1 for a property read.
enum class PageAnswer : uint8_t { None, Bool, Int, Text };

struct PageMethodEntry {
  const wchar_t* name;
  com::DISPID id;
  uint8_t argc;
  std::array<PageArg, 2> args;  // in the page's order; the first argc count
  PageAnswer answer;
};

// The 27 names in table order (the order the page bridge script defines them).
const std::array<PageMethodEntry, 27>& PageMethodTable();
// The entry of a dispatch id, or nullptr.
const PageMethodEntry* FindPageMethod(com::DISPID id);

class CImpIDispatch : public com::IDispatch {
 public:
  CImpIDispatch() = default;
  ~CImpIDispatch() override = default;
  CImpIDispatch(const CImpIDispatch&) = delete;
  CImpIDispatch& operator=(const CImpIDispatch&) = delete;

  void SetPageMethods(PageMethods* target) { target_ = target; }
  PageMethods* GetPageMethods() const { return target_; }
  // The signed reference count (0 after construction; may go below 0).
  int32_t RefCount() const { return ref_count_; }

  com::HRESULT QueryInterface(const com::IID& iid, void** object) override;
  com::ULONG AddRef() override;
  com::ULONG Release() override;
  com::HRESULT GetTypeInfoCount(com::UINT* count) override;
  com::HRESULT GetTypeInfo(com::UINT index, com::LCID lcid, com::ITypeInfo** info) override;
  com::HRESULT GetIDsOfNames(const com::IID& iid, const std::wstring* names, com::UINT cNames,
                             com::LCID lcid, com::DISPID* ids) override;
  // S_OK for every id, known or not, and for property puts (which do nothing).
  // A method call whose positional arguments do not match the method table in
  // number answers DISP_E_BADPARAMCOUNT, in type DISP_E_TYPEMISMATCH (with
  // *argerr the rgvarg index of the first bad one); no body runs then and the
  // result is untouched. Integers are VT_I4, or VT_R8 taken by ToInt32; texts
  // are VT_BSTR.
  com::HRESULT Invoke(com::DISPID id, const com::IID& iid, com::LCID lcid, com::WORD flags,
                      com::DISPPARAMS* params, com::VARIANT* result, com::EXCEPINFO* excepinfo,
                      com::UINT* argerr) override;

 private:
  PageMethods* target_ = nullptr;
  int32_t ref_count_ = 0;
};

// The number m_CHeckVersion's text holds, read as wide wtol does: leading
// white space, optional sign, decimal digits up to the first other character;
// no digits give 0. Out-of-range values saturate to the int32_t limits.
int32_t PageTextToNumber(const std::wstring& text);

}  // namespace pelmora
