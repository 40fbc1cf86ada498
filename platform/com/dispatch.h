// IUnknown and IDispatch as the page bridge and the browser host use them,
// with DISPPARAMS, EXCEPINFO, the dispatch flags and the locale ids.
//
// Thread: every call on these interfaces happens on the UI thread (the thread
// that runs the page's script); implementations need no lock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/variant.h"

namespace com {

using ULONG = uint32_t;
using DISPID = int32_t;
using LCID = uint32_t;
using WORD = uint16_t;
using UINT = uint32_t;

inline constexpr DISPID DISPID_UNKNOWN = -1;

// Flags of IDispatch::Invoke.
inline constexpr WORD DISPATCH_METHOD = 1;
inline constexpr WORD DISPATCH_PROPERTYGET = 2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 8;

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

// Arguments of a call. rgvarg holds cArgs values with the LAST argument of the
// caller at index 0 (reverse order); named arguments are not used here.
struct DISPPARAMS {
  VARIANT* rgvarg = nullptr;
  DISPID* rgdispidNamedArgs = nullptr;
  UINT cArgs = 0;
  UINT cNamedArgs = 0;
};

struct EXCEPINFO {
  WORD wCode = 0;
  Bstr bstrSource;
  Bstr bstrDescription;
  HRESULT scode = S_OK;
};

// Type information is never offered; the type exists only for the signature.
class ITypeInfo;

class IUnknown {
 public:
  // Sets *object to the interface asked for (adding a reference) or to null.
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  // names: cNames names (the member name first); ids: cNames slots.
  virtual HRESULT GetIDsOfNames(const IID& iid, const std::wstring* names, UINT cNames, LCID lcid,
                                DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, WORD flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* excepinfo, UINT* argerr) = 0;
};

}  // namespace com
