// The one operating-system service the comparison needs beyond files: a child process killed mid-work.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bench/storage_compare/engine.h"

namespace storage_compare {

// Runs `body` in a forked child process and kills the child with SIGKILL as soon as the body calls
// `ready`. The child never returns from the fork: after its body ends it waits to be killed, so it
// does no clean shutdown of any kind. Returns the body's failure, or a failure when the body ended
// without calling `ready` or the child could not be started or reaped.
// Requires: no engine file that the body opens is open in this process.
Status run_child_and_kill(const std::function<Status(const std::function<void()>& ready)>& body);

}  // namespace storage_compare

namespace storage_compare {

// Runs this program again with `args` (argv[1...]) as a child process and waits for it; `out` gets
// everything the child wrote to its standard output. Fails when the child could not be run or did not
// exit with status 0.
Status run_self(const std::vector<std::string>& args, std::string& out);

}  // namespace storage_compare
