/*
 * Runs errno values through from_errno and compares the kind, the kept number and the full text,
 * then tries a context prefix and an error made without errno. The numbers and wordings in the
 * table are those of Linux with glibc.
 */
#include "base/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace errors = oskavel_core::base::errors;

namespace {

TEST(IoError, KindAndTextFromErrno) {
    const std::tuple<int, errors::IoErrorKind, const char*> cases[] = {
        {ENOENT, errors::IoErrorKind::NotFound, "No such file or directory (os error 2)"},
        {EACCES, errors::IoErrorKind::PermissionDenied, "Permission denied (os error 13)"},
        {EPERM, errors::IoErrorKind::PermissionDenied, "Operation not permitted (os error 1)"},
        {EEXIST, errors::IoErrorKind::AlreadyExists, "File exists (os error 17)"},
        {EINTR, errors::IoErrorKind::Interrupted, "Interrupted system call (os error 4)"},
        {ENOSPC, errors::IoErrorKind::StorageFull, "No space left on device (os error 28)"},
        {EIO, errors::IoErrorKind::Other, "Input/output error (os error 5)"},
        // A device gone or not answering at an address: a kind of its own that no rule names, so
        // an imaging read records the range as unreadable and goes on.
        {ENXIO, errors::IoErrorKind::Other, "No such device or address (os error 6)"},
        {ENODEV, errors::IoErrorKind::Other, "No such device (os error 19)"},
        {ENOTCONN, errors::IoErrorKind::NotConnected, "Transport endpoint is not connected (os error 107)"},
    };
    // EACCES and EPERM share the PermissionDenied kind, so the number and the text are what still
    // tell them apart.
    for (const auto& [code, kind, message] : cases) {
        const auto error = errors::from_errno(code);
        EXPECT_EQ(error.kind, kind) << code;
        EXPECT_EQ(error.os_code, code);
        EXPECT_EQ(error.text(), message);
    }
    // A context goes in front with a colon and a space. An error from make carries no errno here,
    // so its text has no "(os error N)" ending.
    EXPECT_EQ(errors::from_errno(ENOENT, "open /x").text(), "open /x: No such file or directory (os error 2)");
    EXPECT_EQ(errors::make(errors::IoErrorKind::InvalidData, "bad header").text(), "bad header");
}

}  // namespace
