// The one error type of the TestDisk driver. Callers show its text; they look at its kind only to
// tell a failed system call (Io, with the system's code) or a refusal for want of privileges from
// the rest.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "engines/driver_errors.hpp"

namespace oskavel_core::engines::testdisk {

// Defined with the run records (and its error name with them), values in the order Fat12, Fat16,
// Fat32, ExFat, Ntfs, Ext2.
enum class TestDiskUndeleteFilesystem;

// The name an error message gives the filesystem: "ExFat", not the record spelling "exFat".
std::string_view debug_name(TestDiskUndeleteFilesystem filesystem);

class TestDiskError {
public:
    using InvalidJob = engines::InvalidJob;
    struct UndeleteUnavailable {
        TestDiskUndeleteFilesystem filesystem;
        std::string reason;
        bool operator==(const UndeleteUnavailable&) const = default;
    };
    using InvalidPath = engines::InvalidPath;
    using NotFound = engines::NotFound;
    struct PermissionRequired {
        std::string path;  // the source device, as text
        bool operator==(const PermissionRequired&) const = default;
    };
    using Io = engines::Io;
    using Runtime = engines::Runtime;
    using Value =
        std::variant<InvalidJob, UndeleteUnavailable, InvalidPath, NotFound, PermissionRequired, Io, Runtime>;

    template <typename T>
        requires std::is_constructible_v<Value, T&&>
    TestDiskError(T&& value) : value_(std::forward<T>(value)) {}

    const Value& value() const { return value_; }
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value_);
    }
    std::string text() const;
    bool operator==(const TestDiskError&) const = default;

private:
    Value value_;
};

template <typename T>
using TestDiskResult = std::expected<T, TestDiskError>;

using engines::display_path;

// The InvalidPath variant with the path as text.
TestDiskError invalid_path(std::string label, std::string_view path, std::string reason);
// The Io variant; an empty `path` leaves it out.
TestDiskError io_error(std::optional<std::string_view> path, std::string action, base::errors::IoError error);

}  // namespace oskavel_core::engines::testdisk
