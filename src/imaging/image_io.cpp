// The file source and the file target of the imaging engine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "imaging/engine.hpp"

namespace oskavel_core::imaging {

namespace errors = base::errors;

MapResult<FileAcquisitionSource> FileAcquisitionSource::create(base::files::UniqueFd fd,
                                                               AcquisitionSourceIdentity identity) {
    // The descriptor closes with `fd` when the identity is refused.
    if (auto ok = identity.validate(); !ok) return std::unexpected(std::move(ok.error()));
#ifdef __linux__
    // The first pass reads the source front to back: a wider read-ahead keeps the device busy
    // while the engine waits on a write or a checkpoint. Only advice; a node that takes none
    // is read all the same.
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return FileAcquisitionSource(std::move(fd), std::move(identity));
}

errors::IoResult<std::size_t> FileAcquisitionSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    // An offset beyond off_t turns negative and the system refuses it (EINVAL).
    const ssize_t got = ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got < 0) return errors::fail_errno(errno);
    return static_cast<std::size_t>(got);
}

void FileAcquisitionSource::read_ahead(std::uint64_t offset, std::uint64_t length,
                                       const std::function<bool()>& go_on) {
#ifdef __linux__
    // The kernel queues the reads, but takes at most the larger of the device's request size and
    // the file's read-ahead window per call (the sequential advice doubles the usual 128 KiB), and
    // drops the rest: ask in steps that fit whole on nearly every device.
    constexpr std::uint64_t kStep = 256 << 10;
    constexpr auto kOffMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (offset > kOffMax || length > kOffMax - offset) return;
    for (std::uint64_t done = 0; done < length && go_on(); done += kStep) {
        const std::uint64_t step = std::min(kStep, length - done);
        (void)::posix_fadvise(fd_.get(), static_cast<off_t>(offset + done), static_cast<off_t>(step),
                              POSIX_FADV_WILLNEED);
    }
#else
    (void)offset;
    (void)length;
    (void)go_on;
#endif
}

errors::IoResult<void> write_image_at(const PositionalWrite& write, std::uint64_t offset,
                                      std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = write(bytes.data(), bytes.size(), offset);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errors::fail_errno(errno);
        }
        if (wrote == 0) return errors::fail(errors::make(errors::IoErrorKind::WriteZero, "could not write acquisition image"));
        const auto count = std::min(static_cast<std::size_t>(wrote), bytes.size());
        bytes = bytes.subspan(count);
        if (bytes.empty()) break;
        if (count > std::numeric_limits<std::uint64_t>::max() - offset)
            return errors::fail(errors::make(errors::IoErrorKind::Other, "image write offset overflow"));
        offset += count;
    }
    return {};
}

errors::IoResult<void> FileAcquisitionTarget::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const int fd = fd_.get();
    auto written = write_image_at(
        [fd](const std::uint8_t* data, std::size_t length, std::uint64_t at) {
            return ::pwrite(fd, data, length, static_cast<off_t>(at));
        },
        offset, bytes);
#ifdef __linux__
    // Start writing the chunk back now, so that the checkpoint's data sync finds little left to
    // flush instead of a whole interval's dirty pages. Only a hint: its failure (a target that is
    // no regular file, say) changes nothing, and the checkpoint's sync still makes the data durable.
    if (written && !bytes.empty())
        (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(bytes.size()),
                                SYNC_FILE_RANGE_WRITE);
#endif
    return written;
}

errors::IoResult<std::uint64_t> FileAcquisitionTarget::length() {
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) return errors::fail_errno(errno);
    return static_cast<std::uint64_t>(status.st_size);
}

errors::IoResult<void> FileAcquisitionTarget::set_len(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return errors::fail_errno(EFBIG);
    while (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return errors::fail_errno(errno);
    }
    return {};
}

errors::IoResult<void> FileAcquisitionTarget::sync_data() { return base::files::sync_data(fd_.get()); }

}  // namespace oskavel_core::imaging
