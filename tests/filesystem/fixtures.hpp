// What the filesystem tests share: a valid candidate to vary, a read-only disk image with a known
// byte pattern, and running a check as an unprivileged user.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "engines/testdisk/records.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "volumes/tools.hpp"

namespace filesystem_tests {

namespace testdisk = oskavel_core::engines::testdisk;

// An NTFS partition of the current table: partition 1, sectors 2048..4095 of 512 bytes.
inline testdisk::TestDiskPartitionCandidate candidate(std::uint64_t start = 2048, std::uint64_t count = 2048,
                                                      std::optional<std::uint32_t> index = 1) {
    return testdisk::TestDiskPartitionCandidate{
        .id = "testdisk:" + std::to_string(start) + ":" + std::to_string(count),
        .index = index,
        .status = testdisk::TestDiskCandidateStatus::Primary,
        .filesystem = testdisk::TestDiskFilesystemKind::Ntfs,
        .label = "DATA",
        .start_sector = start,
        .end_sector = start + count - 1,
        .sector_count = count,
        .sector_size = 512,
        .byte_offset = start * 512,
        .byte_length = count * 512,
        .confidence = testdisk::TestDiskCandidateConfidence::High,
        .found_by = testdisk::TestDiskCandidateSource::PartitionList,
        .virtual_only = true,
        .description = "NTFS partition",
    };
}

// Byte i of the pattern is (31 i + 7) mod 256.
inline std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return bytes;
}

// A read-only image of `size` pattern bytes.
inline std::string image(const oskavel_tests::TempDir& dir, const std::string& name, std::size_t size) {
    const std::string path = dir.write(name, pattern(size));
    ::chmod(path.c_str(), 0444);
    return path;
}

// The host as the system names its nodes; image work never runs a disk tool.
inline oskavel_desktop::volumes::tools::Host image_host() {
    return oskavel_desktop::volumes::tools::Host{nullptr,
                                                 std::make_shared<oskavel_desktop::volumes::tools::DirectDeviceNodes>()};
}

// `text` as a JSON string.
inline std::string json_text(std::string_view text) {
    oskavel_core::base::json::Writer out;
    out.string(text);
    return out.take();
}

// A string value's text; a marker for anything else, so that a comparison with it fails visibly.
inline std::string text_of(const oskavel_core::base::json::Value& value) {
    return value.kind == oskavel_core::base::json::Kind::String ? value.text : "<not text>";
}

// Runs `body` as user and group 65534 in a child process and returns what it answered.
inline std::string as_nobody(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::getuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(3);
        const std::string out = body();
        if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(4);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed with status " + std::to_string(status);
    return out;
}

}  // namespace filesystem_tests
