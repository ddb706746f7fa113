// The status file through its reader and, when read, back through its writer (broker_files.hpp).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker_files.hpp"
#include "records/protocol/records.hpp"

namespace protocol = oskavel_desktop::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    broker_files::check(
        data, size, [](std::string_view text) { return protocol::read_status(text); },
        [](const protocol::BrokerEventEnvelope& record) { return protocol::to_json(record); });
    return 0;
}
