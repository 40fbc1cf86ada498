// Script numbers to 32-bit integers by the script language's own ToInt32 and
// ToUint32 rules: NaN and infinities give 0; otherwise truncate toward zero
// and wrap modulo 2^32. A user id of 3000000000 thus travels as the VT_I4
// value -1294967296 and reads back as the u32 3000000000. Defined for every
// double; no cast of an out-of-range double anywhere.
#pragma once

#include <cstdint>

#include "platform/com/variant.h"

namespace com {

uint32_t ToUint32(double number);
int32_t ToInt32(double number);

// A script number as the VT_I4 argument the page bridge reads.
VARIANT VariantFromScriptNumber(double number);

}  // namespace com
