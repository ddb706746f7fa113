// Copy-out of found files to a destination the user chose. The destination never lies inside the
// scanned source, no existing file is ever replaced, and a copy appears under its final name only
// once all its bytes are written and on stable storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "found_files/models.hpp"

namespace oskavel_core::found_files::recover {

using base::errors::IoResult;

inline constexpr std::size_t kCopyChunk = 1 << 20;     // the cancel flag is read once per chunk
inline constexpr std::size_t kTransferSize = 1 << 17;  // bytes per read and write

// Fails when `destination` equals `source_root` or lies below it, comparing whole components.
IoResult<void> reject_destination_inside_source(const std::optional<std::string>& source_root,
                                                const std::string& destination);

// Whether a copy failed because the file needed more than its byte limit.
bool exceeded_byte_limit(const base::errors::IoError& error);

// One validated destination for one recovery run; hands out names and copies files there. Used by
// one thread at a time.
class RecoverySession {
public:
    // Resolves the destination through its nearest existing ancestor, refuses one inside the
    // source, creates what is missing and refuses again after links are resolved.
    static IoResult<RecoverySession> create(const std::string& destination,
                                            const std::optional<std::string>& source_root);

    // Copies one found file; `cancel`, when given, is checked before the first read, after each
    // chunk and just before the copy is given its name. With `max_bytes`, a file that would need
    // more is not copied: nothing beyond the limit is ever written, no copy is left behind, and
    // the error says so (see exceeded_byte_limit).
    //
    // A copy is durable under its name when this returns, unless `name_sync` is Deferred: then its
    // bytes are, but its name becomes durable only with the next sync_names(). Callers that copy
    // many files defer, and sync once before they report the copies done.
    enum class NameSync { Immediate, Deferred };
    IoResult<models::RecoveredFile> recover(const models::RecoveryItem& item, const std::atomic<bool>* cancel = nullptr,
                                            std::optional<std::uint64_t> max_bytes = std::nullopt,
                                            NameSync name_sync = NameSync::Immediate);
    // Makes the names of every copy made so far durable (one sync of the destination directory).
    IoResult<void> sync_names();

    const std::string& destination() const { return destination_; }

private:
    RecoverySession(std::string destination, std::size_t name_max)
        : destination_(std::move(destination)), name_max_(name_max) {}

    // A name in the destination that nothing uses now, advancing the base name's counter.
    IoResult<std::string> choose_name(const std::string& base_name);
    // Where the copy is written until it is complete: beside the final name, within the name limit.
    std::string partial_path(const std::string& final_name) const;

    std::string destination_;
    std::size_t name_max_;  // longest file name, in bytes, the destination accepts
    std::map<std::string, std::uint32_t> used_names_;
    std::unique_ptr<std::uint8_t[]> buffer_;
};

}  // namespace oskavel_core::found_files::recover
