// The file this process runs: the application looks beside it for its packaged engines, and starts
// it again as the broker. On Linux the running file itself, never another one put at its path since.
#pragma once

#include <string>

#include "base/errors.hpp"
#include "base/files.hpp"

namespace oskavel_desktop::running_executable {

// The path, canonical on macOS; refused with the system's error when it cannot be read, and with
// "not found" when the file that runs was deleted or replaced.
oskavel_core::base::errors::IoResult<std::string> path();

// The file opened for reading; on Linux the very file that runs, even when its path was replaced.
oskavel_core::base::errors::IoResult<oskavel_core::base::files::UniqueFd> open();

}  // namespace oskavel_desktop::running_executable
