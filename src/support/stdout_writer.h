// Writing to the process's standard output file descriptor (fd 1), not to
// any interpreter-level stream.
#pragma once

#include <string_view>

#include "support/error.h"

namespace tovi {

// Writes `bytes` to fd 1 while holding the process-wide standard-output lock,
// so writers on other threads never interleave with it. Interrupted and
// partial writes are resumed. A closed descriptor (EBADF) discards the bytes
// silently; any other failure is "failed printing to stdout: {os error}".
Status write_stdout(std::string_view bytes);

}  // namespace tovi
