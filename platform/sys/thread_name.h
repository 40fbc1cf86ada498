// Names the calling thread, so that profilers, debuggers and `top -H` can tell
// the console's threads apart (the kernel keeps at most 15 characters; a
// longer name is cut). Any thread, for itself only.
#pragma once

namespace sys {

void NameThisThread(const char* name);

}  // namespace sys
