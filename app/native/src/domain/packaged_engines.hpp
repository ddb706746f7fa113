// Lookup of the packaged engines. An engine is used only when its bytes are exactly those the
// program was built with; the lookup keeps a sealed private copy of the bytes it hashed, so that
// replacing the file after the check cannot change what is run.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "domain/host.hpp"

namespace oskavel_desktop::packaged_engines {

// True when the file's SHA-256, as 64 lowercase hexadecimal digits, equals `expected_hex` byte
// for byte; false on any error (missing, not a regular file, unreadable, a read failing midway).
// Links are followed; what is reached is opened only once it is known to be a regular file.
bool file_matches_sha256(const std::string& path, std::string_view expected_hex);

// How a candidate is reached: the application follows links to its packaged copies; root follows
// none, so that no one who can write a folder on the way can point it at another file.
enum class Reach { FollowingLinks, WithoutLinks };

// Why no engine is given: no candidate holds the packaged bytes, or one does but no sealed copy of
// it could be made and its own file is not safe to run instead.
struct EngineRefusal {
    enum class Kind { NotFound, CannotSeal };
    Kind kind = Kind::NotFound;
    std::string text;  // for CannotSeal, what the user reads
};
// What a test puts in place of the system: the making of the memory file the copy is sealed in
// (returns a descriptor, or -1 with errno set), and the effective user.
struct SealingSeams {
    std::function<int()> make_memory_file;
    std::optional<uid_t> effective_uid;
};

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
    friend std::expected<VerifiedEngine, EngineRefusal> seal_engine(const std::string& path,
                                                                    std::string_view expected_hex,
                                                                    const SealingSeams& seams, Reach reach);
    std::string path_;
    std::shared_ptr<const oskavel_core::base::files::UniqueFd> image_;
};

using EngineLookup = std::expected<VerifiedEngine, EngineRefusal>;

// The refusal's own text when the copy could not be sealed, else `not_found`.
std::string refusal_text(const EngineRefusal& refusal, std::string_view not_found);

// Reaches `path` as `reach` says without opening it, requires a regular file, only then opens it,
// and hashes it while copying it into a sealed, read-only memory file. NotFound when it is not a
// regular file, cannot be read, or its digest differs from `expected_hex`. When no memory file
// can be made, the opened file itself runs only where no one but the effective user, and root,
// can write it: otherwise someone else could rewrite it between the check and the run. Root never
// runs it so.
EngineLookup seal_engine(const std::string& path, std::string_view expected_hex, const SealingSeams& seams = {},
                         Reach reach = Reach::FollowingLinks);
// The first candidate that verifies, in order; a candidate that could not be sealed is refused
// with its reason when none other verifies.
EngineLookup seal_first_engine(std::span<const std::string> candidates, std::string_view expected_hex,
                               const SealingSeams& seams = {}, Reach reach = Reach::FollowingLinks);

// The same, without the reason.
std::optional<VerifiedEngine> verify_engine(const std::string& path, std::string_view expected_hex);
std::optional<VerifiedEngine> find_engine(std::span<const std::string> candidates, std::string_view expected_hex);

// Candidate paths in search order, from the application's directories.
std::vector<std::string> photorec_candidates(const host::AppHandle& app);
std::vector<std::string> testdisk_candidates(const host::AppHandle& app);

// The packaged engines, checked against the digests compiled into the program. Nothing is
// cached: every call hashes again.
std::optional<VerifiedEngine> find_photorec(const host::AppHandle& app);
std::optional<VerifiedEngine> find_testdisk(const host::AppHandle& app);

}  // namespace oskavel_desktop::packaged_engines
