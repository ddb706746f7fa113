#include "domain/packaged_engines.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/digest.hpp"
#include "base/errors.hpp"
#include "base/paths.hpp"
#include "generated/oskavel_build_config.hpp"

namespace oskavel_desktop::packaged_engines {

namespace digest = oskavel_core::base::digest;
namespace files = oskavel_core::base::files;
namespace paths = oskavel_core::base::paths;

namespace {

constexpr std::size_t kBlock = 65'536;

// Hashes `fd` from its current position to the end, copying every block to `copy` when it is a
// valid descriptor. Any failing read, an interrupted one included, gives none.
std::optional<std::string> hash_stream(int fd, int copy) {
    std::array<std::uint8_t, kBlock> buffer;
    digest::Sha256 sha;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        const std::span<const std::uint8_t> block(buffer.data(), static_cast<std::size_t>(got));
        sha.update(block);
        if (copy >= 0 && !files::write_all(copy, block)) return std::nullopt;
    }
    return digest::hex_lower(sha.finish());
}

// What `path` names once every link on the way to it is followed, held as hold_no_follow holds it.
oskavel_core::base::errors::IoResult<files::OpenedFile> hold_following(const std::string& path) {
    auto canonical = paths::canonicalize(path);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    return files::hold_no_follow(*canonical);
}

// The regular file `path` names, opened for reading only once it is known to be one: a FIFO or a
// device node put at a candidate is reached without being opened (its open can block, or act, as
// a watchdog's arms it), and skipped. Links are followed only where `reach` says so.
std::optional<files::OpenedFile> open_regular(const std::string& path, Reach reach) {
    const auto held = reach == Reach::WithoutLinks ? files::hold_without_links(path) : hold_following(path);
    if (!held || !S_ISREG(held->status.st_mode)) return std::nullopt;
    auto opened = files::reopen_for_reading(*held);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

}  // namespace

bool file_matches_sha256(const std::string& path, std::string_view expected_hex) {
    const auto file = open_regular(path, Reach::FollowingLinks);
    if (!file) return false;
    const auto found = hash_stream(file->fd.get(), -1);
    return found && *found == expected_hex;
}

std::string VerifiedEngine::launch_path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(image_->get());
}

std::string refusal_text(const EngineRefusal& refusal, std::string_view not_found) {
    return refusal.kind == EngineRefusal::Kind::CannotSeal ? refusal.text : std::string(not_found);
}

EngineLookup seal_engine(const std::string& path, std::string_view expected_hex, const SealingSeams& seams,
                         Reach reach) {
    const auto not_found = [] { return std::unexpected(EngineRefusal{}); };
    auto file = open_regular(path, reach);
    if (!file) return not_found();
    files::UniqueFd source = std::move(file->fd);
    const struct stat status = file->status;

    files::UniqueFd copy(seams.make_memory_file ? seams.make_memory_file()
                                                : ::memfd_create("oskavel-engine", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    const int copy_error = copy ? 0 : errno;
    const auto found = hash_stream(source.get(), copy.get());
    if (!found || *found != expected_hex) return not_found();

    VerifiedEngine engine;
    engine.path_ = path;
    if (!copy) {
        // The opened original runs instead: a file swapped in at the path later is not what runs,
        // but whoever may write this one could rewrite it before it runs. Only the user it runs as
        // may, so the fallback puts no one else's code in their hands; root never takes it.
        const uid_t user = seams.effective_uid.value_or(::geteuid());
        const bool only_user_writes = (status.st_uid == user || status.st_uid == 0) &&
                                      (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        if (user == 0 || !only_user_writes) {
            return std::unexpected(EngineRefusal{
                EngineRefusal::Kind::CannotSeal,
                "Could not make a sealed private copy of the packaged engine " + path + " (" +
                    oskavel_core::base::errors::from_errno(copy_error).message + "), and " +
                    (user == 0 ? std::string("the administrator side does not run it from its file, which its owner "
                                             "could change after it was checked")
                               : std::string("it is not run from its file, which others could change after it was "
                                             "checked")) +
                    ". Close other programs, then try again"});
        }
        engine.image_ = std::make_shared<const files::UniqueFd>(std::move(source));
        return engine;
    }
    // Readable and runnable by others: root runs its engines as an account of their own, which
    // reaches the copy only through the descriptor it is given.
    if (::fchmod(copy.get(), 0555) != 0) return not_found();
    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return not_found();
    }
    // Keep only a read-only descriptor: nothing in this process can write the copy either.
    const std::string reopen = "/proc/self/fd/" + std::to_string(copy.get());
    files::UniqueFd read_only(::open(reopen.c_str(), O_RDONLY | O_CLOEXEC));
    if (!read_only) return not_found();
    engine.image_ = std::make_shared<const files::UniqueFd>(std::move(read_only));
    return engine;
}

EngineLookup seal_first_engine(std::span<const std::string> candidates, std::string_view expected_hex,
                               const SealingSeams& seams, Reach reach) {
    std::optional<EngineRefusal> unsealed;
    for (const std::string& candidate : candidates) {
        auto engine = seal_engine(candidate, expected_hex, seams, reach);
        if (engine) return engine;
        if (engine.error().kind == EngineRefusal::Kind::CannotSeal && !unsealed) unsealed = std::move(engine.error());
    }
    return std::unexpected(unsealed.value_or(EngineRefusal{}));
}

std::optional<VerifiedEngine> verify_engine(const std::string& path, std::string_view expected_hex) {
    auto engine = seal_engine(path, expected_hex);
    if (!engine) return std::nullopt;
    return std::move(*engine);
}

std::optional<VerifiedEngine> find_engine(std::span<const std::string> candidates, std::string_view expected_hex) {
    auto engine = seal_first_engine(candidates, expected_hex);
    if (!engine) return std::nullopt;
    return std::move(*engine);
}

std::vector<std::string> photorec_candidates(const host::AppHandle& app) {
    std::vector<std::string> out;
    if (const auto& r = app.resource_dir()) {
        out.push_back(paths::join(*r, "engines/photorec"));
        out.push_back(paths::join(*r, "engines/macos/photorec"));
        out.push_back(paths::join(*r, "resources/engines/photorec"));
        out.push_back(paths::join(*r, "resources/engines/macos/photorec"));
    }
    if (const auto& b = app.build_tree_dir()) {
        out.push_back(paths::join(*b, "resources/engines/photorec"));
        out.push_back(paths::join(*b, "resources/engines/macos/photorec"));
    }
    return out;
}

std::vector<std::string> testdisk_candidates(const host::AppHandle& app) {
    std::vector<std::string> out;
    if (const auto& r = app.resource_dir()) {
        out.push_back(paths::join(*r, "resources/engines/macos/testdisk"));
        out.push_back(paths::join(*r, "engines/macos/testdisk"));
    }
    if (const auto& b = app.build_tree_dir()) out.push_back(paths::join(*b, "resources/engines/macos/testdisk"));
    return out;
}

std::optional<VerifiedEngine> find_photorec(const host::AppHandle& app) {
    return find_engine(photorec_candidates(app), build_config::photorec_sha256);
}

std::optional<VerifiedEngine> find_testdisk(const host::AppHandle& app) {
    return find_engine(testdisk_candidates(app), build_config::testdisk_sha256);
}

}  // namespace oskavel_desktop::packaged_engines
