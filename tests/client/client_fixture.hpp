// Programs that stand in for the administrator prompt and the broker: small shell scripts written
// for one test, started through the launcher's seams as the broker executable itself (as when the
// application runs as root) or as the approval program.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "admin_prompt/pkexec.hpp"
#include "base/files.hpp"
#include "support/helpers.hpp"
#include "support/temp_dir.hpp"

namespace client_fixture {

namespace pkexec = oskavel_desktop::pkexec;
using namespace std::chrono_literals;

inline const std::string kToken(64, 'a');

// An executable /bin/sh script holding `body`.
inline std::string script(const oskavel_tests::TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// A launcher that starts `program` as the broker, directly, as it does for root.
inline pkexec::BrokerLauncher direct(const std::string& program) {
    return pkexec::BrokerLauncher(pkexec::ElevationSeams{.executable = program, .effective_uid = 0});
}

// A launcher for a user who must be asked: `approval` stands in for the prompt.
inline pkexec::BrokerLauncher prompting(const std::string& approval, std::optional<std::string> executable = {}) {
    return pkexec::BrokerLauncher(
        pkexec::ElevationSeams{.approval_program = approval, .executable = std::move(executable), .effective_uid = 1000});
}

using oskavel_tests::eventually;

// True while `pid` exists at all, a zombie included.
inline bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

inline std::string slurp(const std::string& path) {
    auto opened = oskavel_core::base::files::open_no_follow(path);
    if (!opened) return {};
    return oskavel_core::base::files::read_to_end(opened->fd.get()).value_or("");
}

}  // namespace client_fixture
