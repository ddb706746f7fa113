#include "engines/launch.hpp"

#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace oskavel_core::engines {

DeviceNodeMapping identity_device_nodes() {
    return [](const std::string& path) { return path; };
}

std::vector<EnvironmentEntry> engine_environment() {
    return {{"LC_ALL", "C"}, {"LANG", "C"}, {"TERM", "vt100"}, {"COLUMNS", "80"}, {"LINES", "24"}};
}

std::vector<std::string> environment_with(std::span<const EnvironmentEntry> entries) {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced =
            std::any_of(entries.begin(), entries.end(), [&](const EnvironmentEntry& set) { return set.first == name; });
        if (!replaced) result.emplace_back(text);
    }
    for (const auto& [name, value] : entries) result.push_back(name + "=" + value);
    return result;
}

}  // namespace oskavel_core::engines
