// Error values shared by every library boundary: an I/O error keeps the kind derived from errno
// (so callers can branch on "not found" or "permission denied") and the exact text it was made with.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace oskavel_core::base::errors {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    Interrupted,
    WouldBlock,
    TimedOut,
    UnexpectedEof,
    WriteZero,
    BrokenPipe,
    Unsupported,
    StorageFull,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    CrossesDevices,
    NotConnected,
    Other,
};

// The kind an errno value falls into; values without a kind of their own are Other.
IoErrorKind kind_from_errno(int code);

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int os_code = 0;  // the errno value, 0 when the error did not come from the system
    std::string message;

    const std::string& text() const { return message; }
    bool operator==(const IoError&) const = default;
};

// "No such file or directory (os error 2)": the system's description and its number.
IoError from_errno(int code);
// The same error with the system's description prefixed by a context, "open /a: No such file …".
IoError from_errno(int code, std::string_view context);
// An error raised by our own code, with no errno behind it.
IoError make(IoErrorKind kind, std::string message);

// The description strerror_r gives, without the "(os error N)" suffix.
std::string system_message(int code);

template <typename T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> fail(IoError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<IoError> fail_errno(int code) { return std::unexpected(from_errno(code)); }
inline std::unexpected<IoError> fail_errno(int code, std::string_view context) {
    return std::unexpected(from_errno(code, context));
}

}  // namespace oskavel_core::base::errors
