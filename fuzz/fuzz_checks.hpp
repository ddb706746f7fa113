// What the fuzz targets check with: a failed check aborts, so that libFuzzer keeps the input as a
// crash; and the round trip every reader of stored or received records must pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace fuzz_checks {

inline void require(bool condition) {
    if (!condition) std::abort();
}

// The fuzzer's bytes as text.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// `record` writes to bytes that read back as the same record, and those bytes again when written.
template <typename Record, typename Read, typename Write>
void require_round_trip(const Record& record, const Read& read, const Write& write) {
    const auto written = write(record);
    auto again = read(written);
    require(again.has_value() && *again == record);
    require(write(*again) == written);
}

}  // namespace fuzz_checks
