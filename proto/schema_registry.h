// Process-wide life of the ptt message schema.
//
// The schema's message types register themselves with the protobuf runtime
// during static initialisation; nothing needs to be called to use them. What
// the console must do itself is release the runtime once, at process end,
// after the main dialog (the last user of any ptt message) is gone. This
// header keeps that call free of protobuf includes for the shell.
#pragma once

namespace ptt_schema {

// Releases the protobuf runtime: default instances, descriptors and
// reflection of every ptt message. Called by the shell on the user-interface
// thread at process end; later calls do nothing. Afterwards no ptt message
// may be created, parsed or serialized.
void Shutdown();

}  // namespace ptt_schema
