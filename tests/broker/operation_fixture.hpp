// What the tests of the broker's operations share when they run one in the test process, as root:
// the requester's directories on a mounted output disk, the loop device the inventory lists as
// the source, and the operation's result record.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "privileged/broker.hpp"
#include "sources.hpp"
#include "support/loop_devices.hpp"

namespace operation_fixture {

inline constexpr uid_t kRequester = 65534;

// A new directory of the requester's with `mode`.
inline void make_requesters_directory(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ::chmod(path.c_str(), mode);
    ASSERT_EQ(::chown(path.c_str(), kRequester, kRequester), 0) << path;
}

// The device the inventory lists with `label` in its name, or none (a test failure).
inline std::optional<oskavel_desktop::sources::ResolvedLiveSource> listed_device(
    const oskavel_desktop::volumes::tools::Host& host, const std::string& label) {
    auto listed = oskavel_tests::loop_devices::device_labelled(host, label);
    if (!listed) {
        ADD_FAILURE() << listed.error();
        return std::nullopt;
    }
    return std::move(*listed);
}

// The result record of the kind `Record` an operation succeeded with.
template <typename Record>
Record record_of(const oskavel_desktop::privileged::broker::OperationOutcome& outcome) {
    EXPECT_TRUE(outcome) << outcome.error().message;
    if (!outcome) return {};
    const auto* record = std::get_if<Record>(&outcome->value);
    EXPECT_TRUE(record);
    return record ? *record : Record{};
}

inline struct stat status_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

}  // namespace operation_fixture
