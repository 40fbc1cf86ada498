// The shell draws its keys, SSRCs and playback ids from the process's one
// generator, which the media engine also draws from (a talk whose recording
// name is taken draws its SSRC again).
#include "platform/sys/random_id.h"
#include "pelmora/shell_support.h"

namespace pelmora {

uint32_t NextRandomId() { return sys::RandomId(); }

}  // namespace pelmora
