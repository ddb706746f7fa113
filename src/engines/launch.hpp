// What both engine drivers need to start an engine the way the application means it: the
// verified copy of its bytes, the device node the host really has, and a screen the engine
// draws its status on.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskavel_core::engines {

// Turns a disk path as the application names it ("/dev/rdisk4s1") into the node to hand the
// engine. The application supplies it; by default a path stays as it is.
using DeviceNodeMapping = std::function<std::string(const std::string&)>;
DeviceNodeMapping identity_device_nodes();

// The bytes the application verified, held open so that replacing the packaged file after the
// check cannot change what runs. `launch_path` executes those bytes while `keep_alive` lives.
struct SealedImage {
    std::string launch_path;
    std::shared_ptr<const void> keep_alive;
};

using EnvironmentEntry = std::pair<std::string, std::string>;

// The engines' environment: C locale and a plain 80 × 24 vt100 screen. Without cursor addressing
// (TERM=dumb) or with a narrow screen the engines draw no readable status line at all.
std::vector<EnvironmentEntry> engine_environment();

// Our environment with each of `entries` set, replacing an inherited entry of the same name.
std::vector<std::string> environment_with(std::span<const EnvironmentEntry> entries);

}  // namespace oskavel_core::engines
