// An analysis record is read back from a workspace the user may have touched: whatever bytes are
// there, decoding either refuses them with the record's text or gives a record that writes back
// to bytes decoding as the same record, and the record checks answer without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "domain/filesystem/record.hpp"
#include "fuzz_checks.hpp"

namespace fs = oskavel_desktop::filesystem;

using fuzz_checks::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz_checks::text_of(data, size);
    auto record = fs::decode_analysis_record(text);
    if (!record) {
        require(record.error().text().starts_with("The filesystem-analysis record is invalid: "));
        return 0;
    }
    // A candidate word the record does not know has no form to write back, and the checks refuse it.
    const bool known_words = !record->unknown_candidate_word;
    if (known_words)
        fuzz_checks::require_round_trip(*record, fs::decode_analysis_record, [](const auto& r) { return r.to_json(); });
    auto stored = std::move(*record).into_stored_unvalidated("filesystem-1");
    if (!stored) require(!stored.error().text().empty());
    else require(known_words);
    return 0;
}
