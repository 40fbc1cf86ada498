// VARIANT: a typed value as the page bridge passes it (VT_EMPTY, VT_I4,
// VT_R8, VT_BOOL, VT_BSTR). Unlike the platform's union every field is its own
// member, so reading a field of another type yields that field's own value
// (0 or a null string), never reinterpreted bits. Value semantics: copies own
// their string; VariantClear resets to VT_EMPTY.
#pragma once

#include <cstdint>

#include "platform/com/bstr.h"

namespace com {

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  int32_t lVal = 0;           // VT_I4
  double dblVal = 0;          // VT_R8 (script numbers outside the 32-bit range)
  VARIANT_BOOL boolVal = 0;   // VT_BOOL: 0 false, any other value true
  Bstr bstrVal;               // VT_BSTR

  bool operator==(const VARIANT&) const = default;
};

// Empties the variant (VT_EMPTY, every field zero, string null).
void VariantInit(VARIANT* v);
void VariantClear(VARIANT* v);

VARIANT MakeI4(int32_t value);
VARIANT MakeR8(double value);
VARIANT MakeBool(VARIANT_BOOL value);
VARIANT MakeBstr(Bstr value);
VARIANT MakeBstr(std::wstring text);

}  // namespace com
