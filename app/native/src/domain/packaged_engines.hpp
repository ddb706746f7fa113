// Lookup of the packaged engines. An engine is used only when its bytes are exactly those the
// program was built with; the lookup keeps a sealed private copy of the bytes it hashed, so that
// replacing the file after the check cannot change what is run.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "host.hpp"

namespace oskavel_desktop::packaged_engines {

// True when the file's SHA-256, as 64 lowercase hexadecimal digits, equals `expected_hex` byte
// for byte; false on any error (missing, unreadable, a read failing midway).
bool file_matches_sha256(const std::string& path, std::string_view expected_hex);

class VerifiedEngine {
public:
    // Where the engine was found, as the user sees it in the status (a link is not resolved).
    const std::string& path() const { return path_; }
    // A path that executes the verified bytes; valid while this value or a copy of it lives.
    std::string launch_path() const;
    // The read-only descriptor behind launch_path().
    int descriptor() const { return image_->get(); }
    // Shares the descriptor, for a launcher that must keep launch_path() valid on its own.
    std::shared_ptr<const oskavel_core::base::files::UniqueFd> image() const { return image_; }

private:
    friend std::optional<VerifiedEngine> verify_engine(const std::string& path, std::string_view expected_hex);
    std::string path_;
    std::shared_ptr<const oskavel_core::base::files::UniqueFd> image_;
};

// Opens `path` (links followed), requires a regular file, and hashes it while copying it into a
// sealed, read-only memory file. None when it is not a regular file, cannot be read, or its
// digest differs from `expected_hex`.
std::optional<VerifiedEngine> verify_engine(const std::string& path, std::string_view expected_hex);

// The first candidate that verifies, in order.
std::optional<VerifiedEngine> find_engine(std::span<const std::string> candidates, std::string_view expected_hex);

// Candidate paths in search order, from the application's directories.
std::vector<std::string> photorec_candidates(const host::AppHandle& app);
std::vector<std::string> testdisk_candidates(const host::AppHandle& app);

// The packaged engines, checked against the digests compiled into the program. Nothing is
// cached: every call hashes again.
std::optional<VerifiedEngine> find_photorec(const host::AppHandle& app);
std::optional<VerifiedEngine> find_testdisk(const host::AppHandle& app);

}  // namespace oskavel_desktop::packaged_engines
