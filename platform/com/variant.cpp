/*
 * Builds variants by setting vt and the one matching field on a default VARIANT. VariantClear
 * simply reinitializes, because assigning a default VARIANT also releases the string.
 */
#include "platform/com/variant.h"

#include <utility>

namespace com {

void VariantInit(VARIANT* v) {
  // A null pointer is ignored.
  if (v) *v = VARIANT{};
}

void VariantClear(VARIANT* v) { VariantInit(v); }

VARIANT MakeI4(int32_t value) {
  VARIANT v;
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

VARIANT MakeR8(double value) {
  VARIANT v;
  v.vt = VT_R8;
  v.dblVal = value;
  return v;
}

VARIANT MakeBool(VARIANT_BOOL value) {
  VARIANT v;
  v.vt = VT_BOOL;
  v.boolVal = value;
  return v;
}

VARIANT MakeBstr(Bstr value) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = std::move(value);
  return v;
}

VARIANT MakeBstr(std::wstring text) { return MakeBstr(Bstr(std::move(text))); }

}  // namespace com
