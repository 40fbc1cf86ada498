// RandomId: the process's one generator of session keys, SSRCs and playback
// ids, seeded once from the system's entropy source. Any thread: draws are
// serialised by a lock of its own. The generator is never destroyed, so a
// worker may still draw while the process exits.
#pragma once

#include <cstdint>

namespace sys {

// 1..32767: the range the servers and pages expect of these ids (kept
// explicitly, whatever the platform's rand() would give); never 0, which
// means "none" everywhere.
uint32_t RandomId();

}  // namespace sys
