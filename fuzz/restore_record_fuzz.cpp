// A remount record is read back from a folder the requesting user may have written: whatever bytes
// are there, reading either refuses them or gives a record that writes back to bytes reading as the
// same record (paths that are not UTF-8 cannot be written and are refused instead).
#include <cstddef>
#include <cstdint>

#include "domain/volumes/guard.hpp"
#include "fuzz_checks.hpp"

namespace volumes = oskavel_desktop::volumes;

using fuzz_checks::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto record = volumes::parse_restore_record(fuzz_checks::text_of(data, size));
    if (!record) return 0;
    auto written = volumes::encode_restore_record(*record);
    if (!written) return 0;
    fuzz_checks::require_round_trip(*record, volumes::parse_restore_record,
                                    [](const volumes::DurableRestoreRecord& r) { return *volumes::encode_restore_record(r); });
    return 0;
}
