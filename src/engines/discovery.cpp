/*
 * Searches for an engine's executable and returns the first candidate that passes validation, with
 * its origin. discover_engine takes the explicit path alone if one is given; otherwise it goes
 * through the packaged directories and then, if asked, the entries of PATH, which the caller
 * passes in, for example from environment_path. In that search each candidate goes through
 * validate_engine_executable; rejected ones are only listed, and the list becomes the NotFound
 * failure when none is left.
 */
#include "engines/discovery.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/paths.hpp"

namespace oskavel_core::engines {

namespace paths = base::paths;

std::expected<EngineExecutable, DiscoveryFailure> validate_engine_executable(const EngineNames& names,
                                                                             std::string_view path,
                                                                             ExecutableOrigin origin) {
    const std::string display(names.display);
    // The later checks and the result use the resolved path, so what was inspected is the path
    // handed back; the error texts get a displayable copy.
    auto canonical = paths::canonicalize(path);
    if (!canonical)
        return std::unexpected(Io{display_path(path), "resolve " + display + " executable", canonical.error()});
    struct stat status {};
    if (::stat(canonical->c_str(), &status) != 0)
        return std::unexpected(
            Io{display_path(*canonical), "inspect " + display + " executable", base::errors::from_errno(errno)});
    if (!S_ISREG(status.st_mode))
        return std::unexpected(
            InvalidPath{display + " executable", display_path(*canonical), "path is not a regular file"});
    // Any one of the three bits is enough: 0744 passes and 0644 does not. Whether this process may
    // run the file is not tested.
    if ((status.st_mode & 0111) == 0)
        return std::unexpected(InvalidPath{display + " executable", display_path(*canonical),
                                           "file does not have an executable permission bit"});
    return EngineExecutable{std::move(*canonical), origin};
}

std::expected<EngineExecutable, DiscoveryFailure> discover_engine(const EngineNames& names,
                                                                  const EngineDiscovery& discovery,
                                                                  std::optional<std::string_view> path_variable) {
    const std::string display(names.display);
    NotFound failure;
    std::optional<EngineExecutable> found;
    // Tries one candidate, recording it; true when it was accepted into `found`.
    auto attempt = [&](const std::string& candidate, ExecutableOrigin origin) {
        failure.tried.push_back(display_path(candidate));
        auto valid = validate_engine_executable(names, candidate, origin);
        if (valid) found = std::move(*valid);
        return valid.has_value();
    };

    if (discovery.explicit_path) {
        const std::string& path = *discovery.explicit_path;
        if (!paths::is_absolute(path))
            return std::unexpected(InvalidJob{"the explicit " + display + " path must be absolute"});
        // A failure here is final and keeps its own reason, with no fall-back to the other places.
        return validate_engine_executable(names, path, ExecutableOrigin::Explicit);
    }

    for (const auto& directory : discovery.packaged_directories) {
        // A relative entry ends the whole search, but only once it is reached: an engine found in
        // an earlier directory returns first.
        if (!paths::is_absolute(directory))
            return std::unexpected(InvalidJob{"bundled " + display + " directory must be absolute: " +
                                              display_path(directory)});
        struct stat status {};
        // An entry may also name the executable itself; nothing can lie beneath a file, so a
        // rejected one is passed over.
        if (::stat(directory.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            if (attempt(directory, ExecutableOrigin::Packaged)) return std::move(*found);
            continue;
        }
        const std::string candidates[] = {
            paths::join(directory, names.program),
            paths::join(paths::join(directory, "bin"), names.program),
            paths::join(directory, names.static_program),
            paths::join(paths::join(directory, "bin"), names.static_program),
        };
        for (const auto& candidate : candidates)
            if (attempt(candidate, ExecutableOrigin::Packaged)) return std::move(*found);
    }

    if (discovery.search_path && path_variable) {
        std::string_view rest = *path_variable;
        for (;;) {
            const std::size_t colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            // Empty and relative entries would depend on the current directory: of
            // /usr/bin::bin:/bin only /usr/bin and /bin are searched.
            if (!entry.empty() && paths::is_absolute(entry)) {
                for (auto name : {names.program, names.static_program})
                    if (attempt(paths::join(entry, name), ExecutableOrigin::PathSearch)) return std::move(*found);
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return std::unexpected(std::move(failure));
}

std::optional<std::string_view> environment_path() {
    // The view points into the environment, so it must be used before PATH is changed.
    const char* value = std::getenv("PATH");
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

}  // namespace oskavel_core::engines
