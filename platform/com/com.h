// Everything of the COM layer in one include.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/js_number.h"
#include "platform/com/variant.h"
