/*
 * Wraps doubles to 32-bit integers. ToInt32 reinterprets ToUint32's result, and
 * VariantFromScriptNumber puts that value in a VT_I4.
 */
#include "platform/com/js_number.h"

#include <cmath>

namespace com {

uint32_t ToUint32(double number) {
  if (!std::isfinite(number)) return 0;
  double t = std::trunc(number);
  double m = std::fmod(t, 4294967296.0);  // exact; in (-2^32, 2^32)
  // For example, -1.5 truncates to -1, fmod keeps -1, and adding 2^32 yields 4294967295, which
  // ToInt32 reads as -1.
  if (m < 0) m += 4294967296.0;           // [0, 2^32)
  return static_cast<uint32_t>(m);
}

int32_t ToInt32(double number) {
  uint32_t u = ToUint32(number);
  // Two's-complement reinterpretation, well defined since C++20.
  return static_cast<int32_t>(u);
}

VARIANT VariantFromScriptNumber(double number) { return MakeI4(ToInt32(number)); }

}  // namespace com
