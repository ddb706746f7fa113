// Finding TestDisk.
#pragma once

#include <optional>
#include <string_view>

#include "engines/discovery.hpp"
#include "engines/testdisk/errors.hpp"

namespace oskavel_core::engines::testdisk {

using engines::ExecutableOrigin;
using TestDiskDiscovery = engines::EngineDiscovery;
using TestDiskExecutable = engines::EngineExecutable;

inline constexpr EngineNames testdisk_names{"TestDisk", "testdisk", "testdisk_static"};

TestDiskResult<TestDiskExecutable> validate_executable(std::string_view path, ExecutableOrigin origin);
TestDiskResult<TestDiskExecutable> discover_testdisk(const TestDiskDiscovery& discovery);
// The same search with a given PATH value (absent: no PATH variable).
TestDiskResult<TestDiskExecutable> discover_testdisk(const TestDiskDiscovery& discovery,
                                                     std::optional<std::string_view> path_variable);

// The launch handle of TestDisk runs; their jobs and processes build on it.
class TestDiskSidecar {
public:
    static TestDiskResult<TestDiskSidecar> discover(const TestDiskDiscovery& discovery);
    explicit TestDiskSidecar(TestDiskExecutable executable) : executable_(std::move(executable)) {}
    const TestDiskExecutable& executable() const { return executable_; }

private:
    TestDiskExecutable executable_;
};

}  // namespace oskavel_core::engines::testdisk
