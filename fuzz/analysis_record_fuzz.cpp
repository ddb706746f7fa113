// An analysis record is read back from a workspace the user may have touched: whatever bytes are
// there, decoding either refuses them with the record's text or gives a record that writes back
// to bytes decoding as the same record, and the record checks answer without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "filesystem/record.hpp"

namespace fs = oskavel_desktop::filesystem;

namespace {
void require(bool condition) {
    if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = fs::decode_analysis_record(text);
    if (!record) {
        require(record.error().starts_with("The filesystem-analysis record is invalid: "));
        return 0;
    }
    const std::string written = record->to_json();
    auto again = fs::decode_analysis_record(written);
    require(again.has_value() && *again == *record);
    require(again->to_json() == written);
    auto stored = std::move(*record).into_stored_unvalidated("filesystem-1");
    if (!stored) require(!stored.error().empty());
    return 0;
}
