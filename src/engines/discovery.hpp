// Finding an engine's executable: an explicit path, packaged directories, then PATH. The two
// drivers share the search; each names its own engine and wraps the failures in its error type.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engines/driver_errors.hpp"

namespace oskavel_core::engines {

enum class ExecutableOrigin { Explicit, Packaged, PathSearch };

struct EngineDiscovery {
    std::vector<std::string> packaged_directories;  // searched in order
    std::optional<std::string> explicit_path;       // when present, the only candidate
    bool search_path = false;                       // then the directories of PATH
};

struct EngineExecutable {
    std::string path;  // canonical, links resolved
    ExecutableOrigin origin = ExecutableOrigin::Explicit;
    bool operator==(const EngineExecutable&) const = default;
};

// What differs between the engines: the name in texts and the two file names tried.
struct EngineNames {
    std::string_view display;         // "PhotoRec"
    std::string_view program;         // "photorec"
    std::string_view static_program;  // "photorec_static"
};

using DiscoveryFailure = std::variant<InvalidJob, InvalidPath, NotFound, Io>;

// An existing regular file with an execute bit (any of 0111), by its canonical path.
std::expected<EngineExecutable, DiscoveryFailure> validate_engine_executable(const EngineNames& names,
                                                                             std::string_view path,
                                                                             ExecutableOrigin origin);

// The search; `path_variable` is the value of PATH (absent: no such variable).
std::expected<EngineExecutable, DiscoveryFailure> discover_engine(const EngineNames& names,
                                                                  const EngineDiscovery& discovery,
                                                                  std::optional<std::string_view> path_variable);

// The process's PATH, for discover_engine.
std::optional<std::string_view> environment_path();

}  // namespace oskavel_core::engines
