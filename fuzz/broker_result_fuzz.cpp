// The result file through its reader and, when read, back through its writer (broker_files.hpp).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker_files.hpp"
#include "records/artifacts.hpp"

namespace artifacts = oskavel_desktop::artifacts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    broker_files::check(
        data, size, [](std::string_view text) { return artifacts::read_result(text); },
        [](const artifacts::BrokerResultEnvelope& record) { return artifacts::to_json(record); });
    return 0;
}
