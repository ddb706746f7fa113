// What the page learns about the installation: version, platform, which packaged engines can be
// used, and that no signed privileged helper is part of this build.
#pragma once

#include <optional>
#include <string>

#include "domain/host.hpp"

namespace oskavel_desktop::commands::status {

struct EngineStatus {
    bool available = false;
    std::string name;
    std::optional<std::string> path;  // UTF-8, invalid bytes replaced
    std::string detail;
};

struct AppStatus {
    std::string version;
    std::string platform;
    EngineStatus engine;             // PhotoRec
    EngineStatus filesystem_engine;  // TestDisk
    std::string privacy;

    std::string to_json() const;
};

struct MacosHelperStatusDto {
    bool supported = true;
    bool packaged = false;
    std::string status = "unavailable";
    bool requires_approval = false;
    std::string detail = "This build does not include the signed macOS recovery helper.";

    std::string to_json() const;
};

// Looks both engines up afresh (hashing them) on every call. Never fails.
AppStatus get_app_status(const host::AppHandle& app);
MacosHelperStatusDto get_macos_helper_status();

}  // namespace oskavel_desktop::commands::status
