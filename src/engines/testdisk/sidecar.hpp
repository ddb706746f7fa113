// Finding TestDisk.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "engines/discovery.hpp"
#include "engines/launch.hpp"
#include "engines/testdisk/errors.hpp"
#include "engines/testdisk/job.hpp"
#include "engines/testdisk/process.hpp"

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

// The launch handle of TestDisk runs.
class TestDiskSidecar {
public:
    static TestDiskResult<TestDiskSidecar> discover(const TestDiskDiscovery& discovery);
    explicit TestDiskSidecar(TestDiskExecutable executable) : executable_(std::move(executable)) {}
    const TestDiskExecutable& executable() const { return executable_; }

    // Runs these verified bytes instead of the file at executable().path, which stays the
    // engine's name in errors.
    void use_sealed_image(SealedImage image) { sealed_ = std::move(image); }
    // How disk paths become the host's device nodes; identity unless the application says so.
    void use_device_nodes(DeviceNodeMapping mapping) { device_nodes_ = std::move(mapping); }
    // Who TestDisk runs as when root starts it for a requester (held directories): without one
    // such a run is refused.
    void use_account(EngineAccount account) { account_ = account; }
    // What contains the started engine's group: the watchdog; only tests stand in for it.
    using Containment = process_tree::Containment;
    void use_containment(Containment containment) { contain_ = std::move(containment); }

    // Prepares the job (creating its directories) and starts TestDisk in the checked directory,
    // with its log and output captures created afresh there and its process group contained.
    TestDiskResult<TestDiskProcess> launch(const TestDiskJob& job) const;

private:
    TestDiskExecutable executable_;
    std::optional<SealedImage> sealed_;
    DeviceNodeMapping device_nodes_ = identity_device_nodes();
    std::optional<EngineAccount> account_;
    Containment contain_ = process_tree::watchdog_containment();
};

}  // namespace oskavel_core::engines::testdisk
