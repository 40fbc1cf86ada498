// Runs a helper program (argv[0] looked up on PATH) and collects what it
// writes to standard output. Used by the real backends that drive desktop
// tools; those take a runner so tests can stand in for the tools.
// Thread: any; blocks until the program ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sys {

// Answers the program's exit status, or -1 when it could not be started or
// was ended by a signal.
using CommandRunner = std::function<int(const std::vector<std::string>& argv, std::string* output)>;

int RunCommand(const std::vector<std::string>& argv, std::string* output);

}  // namespace sys
