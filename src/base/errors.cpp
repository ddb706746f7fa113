/*
 * Turns errno values into error values that carry a kind to branch on, the number itself and a
 * readable message, and builds errors that have no errno behind them.
 */
#include "base/errors.hpp"

#include <cerrno>
#include <cstring>

namespace oskavel_core::base::errors {

// InvalidData, UnexpectedEof and WriteZero have no errno here; they come only from errors made by
// hand.
IoErrorKind kind_from_errno(int code) {
    switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL:
    case ENAMETOOLONG: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case ENOTCONN: return IoErrorKind::NotConnected;
    default: return IoErrorKind::Other;
    }
}

std::string system_message(int code) {
    // The text may point into this local buffer, so it is returned as a string, which copies it
    // before the buffer goes away.
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text;
}

IoError from_errno(int code) {
    return IoError{kind_from_errno(code), code,
                   system_message(code) + " (os error " + std::to_string(code) + ")"};
}

IoError from_errno(int code, std::string_view context) {
    IoError error = from_errno(code);
    // Only the message changes; kind and number stay, so callers branch the same with or without a
    // context.
    if (!context.empty()) error.message = std::string(context) + ": " + error.message;
    return error;
}

// The number 0 tells such an error from one the system reported.
IoError make(IoErrorKind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }

}  // namespace oskavel_core::base::errors
