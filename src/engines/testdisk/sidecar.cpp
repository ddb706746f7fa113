#include "engines/testdisk/sidecar.hpp"

namespace oskavel_core::engines::testdisk {

namespace {

template <typename T>
TestDiskResult<T> wrap(std::expected<T, DiscoveryFailure> result) {
    if (result) return std::move(*result);
    return std::unexpected(std::visit([](auto&& failure) { return TestDiskError(std::move(failure)); },
                                      std::move(result.error())));
}

}  // namespace

TestDiskResult<TestDiskExecutable> validate_executable(std::string_view path, ExecutableOrigin origin) {
    return wrap(validate_engine_executable(testdisk_names, path, origin));
}

TestDiskResult<TestDiskExecutable> discover_testdisk(const TestDiskDiscovery& discovery,
                                                     std::optional<std::string_view> path_variable) {
    return wrap(discover_engine(testdisk_names, discovery, path_variable));
}

TestDiskResult<TestDiskExecutable> discover_testdisk(const TestDiskDiscovery& discovery) {
    return discover_testdisk(discovery, environment_path());
}

TestDiskResult<TestDiskSidecar> TestDiskSidecar::discover(const TestDiskDiscovery& discovery) {
    auto executable = discover_testdisk(discovery);
    if (!executable) return std::unexpected(executable.error());
    return TestDiskSidecar(std::move(*executable));
}

}  // namespace oskavel_core::engines::testdisk
