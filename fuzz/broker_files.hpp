// The broker's files are read across a privilege boundary: whatever bytes one holds, its reader
// either refuses them with a description placed inside the text, or returns a record that writes
// back to bytes reading as the same record, byte for byte the same when written again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_checks.hpp"

namespace broker_files {

using fuzz_checks::require;

template <typename Read, typename Write>
void check(const std::uint8_t* data, std::size_t size, const Read& read, const Write& write) {
    const std::string_view text = fuzz_checks::text_of(data, size);
    auto record = read(text);
    if (!record) {
        const auto& error = record.error();
        require(!error.description.empty());
        require(error.position.offset <= text.size());
        require(error.position.line >= 1);
        // What the user is shown: the key named first wherever the fault is one of a key (it may be
        // the empty key), and the place last.
        using oskavel_core::base::json::Problem;
        if (error.problem == Problem::MissingKey || error.problem == Problem::UnknownKey ||
            error.problem == Problem::RepeatedKey) {
            require(error.plain().starts_with("\"" + error.key + "\" "));
        }
        require(error.plain().ends_with(" at line " + std::to_string(error.position.line) + " column " +
                                        std::to_string(error.position.column)));
        return;
    }
    fuzz_checks::require_round_trip(*record, read, write);
}

}  // namespace broker_files
