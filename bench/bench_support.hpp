// What several benchmarks share: running a tool that must succeed, an ext4 filesystem on a loop
// device for the length of a run, and the extensions the format registry knows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.hpp"
#include "formats/types.hpp"

namespace bench_support {

// Thrown so that loop devices and mounts are taken down on the way out.
struct Failure {
    std::string message;
};

[[noreturn]] inline void die(const std::string& message) { throw Failure{message}; }

// The tool's standard output; anything but success is a failure.
inline std::string run(const std::string& program, std::vector<std::string> args) {
    namespace process = oskavel_core::base::process;
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    auto ran = process::run(command);
    if (!ran || !ran->status.success()) {
        die(program + " failed: " + (ran ? ran->stderr_bytes : ran.error().message));
    }
    return ran->stdout_bytes;
}

// An ext4 filesystem on a loop device over a sparse image, mounted for the length of the run;
// `inodes` 0 leaves their number to mkfs.
class LoopFilesystem {
public:
    LoopFilesystem(const std::string& work, const std::string& name, std::uint64_t bytes, std::uint64_t inodes = 0) {
        namespace fs = std::filesystem;
        image_ = work + "/" + name + ".img";
        mount_point_ = work + "/" + name;
        // A step that fails takes down what the steps before it set up.
        try {
            { std::ofstream(image_).close(); }
            fs::resize_file(image_, bytes);
            std::vector<std::string> mkfs{"-q", "-F", "-L", name, image_};
            if (inodes > 0) mkfs.insert(mkfs.begin(), {"-N", std::to_string(inodes)});
            run("/sbin/mkfs.ext4", mkfs);
            device_ = run("/sbin/losetup", {"-f", "--show", image_});
            device_.erase(device_.find_last_not_of('\n') + 1);
            fs::create_directories(mount_point_);
            run("/bin/mount", {device_, mount_point_});
            mounted_ = true;
        } catch (...) {
            take_down();
            throw;
        }
    }
    ~LoopFilesystem() { take_down(); }
    LoopFilesystem(const LoopFilesystem&) = delete;
    LoopFilesystem& operator=(const LoopFilesystem&) = delete;
    const std::string& path() const { return mount_point_; }

private:
    void take_down() {
        namespace process = oskavel_core::base::process;
        if (mounted_) {
            process::Command umount{.program = "/bin/umount", .args = {mount_point_}};
            (void)process::run(umount);
        }
        if (!device_.empty()) {
            process::Command detach{.program = "/sbin/losetup", .args = {"-d", device_}};
            (void)process::run(detach);
        }
        std::error_code ignored;
        std::filesystem::remove(image_, ignored);
        std::filesystem::remove(mount_point_, ignored);
    }

    std::string image_, device_, mount_point_;
    bool mounted_ = false;
};

// "(ext|ext|…)": every extension the registry knows as one alternation of an extended regular
// expression, dots escaped. One expression, because a chain of ~190 -iname tests would make find
// itself the slow part and flatter the scan.
inline std::string known_extensions_alternation() {
    std::set<std::string_view> extensions;
    for (const auto& row : oskavel_core::formats::types::all_formats()) {
        extensions.insert(row.extensions.begin(), row.extensions.end());
    }
    std::string pattern = "(";
    bool first = true;
    for (std::string_view extension : extensions) {
        if (!first) pattern += '|';
        first = false;
        for (char c : extension) {
            if (c == '.') pattern += '\\';
            pattern += c;
        }
    }
    return pattern + ")";
}

}  // namespace bench_support
