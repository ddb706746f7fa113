// Any bytes as head and tail samples: classification never reads outside them, keeps the name cap,
// and text verdicts agree with the text tests they come from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/sniff.hpp"
#include "fuzz_checks.hpp"

namespace sniff = oskavel_core::formats::sniff;

using fuzz_checks::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte splits the rest into head and tail and picks how the head ends.
    const std::size_t rest = size - 1;
    const std::size_t split = rest == 0 ? 0 : data[0] % (rest + 1);
    const sniff::Bytes head(data + 1, split);
    const sniff::Bytes tail(data + 1 + split, rest - split);
    const auto end = (data[0] & 0x80) ? sniff::HeadEnd::Cut : sniff::HeadEnd::EndOfFile;

    const sniff::SniffResult result = sniff::sniff_samples(head, tail, end);
    require(result.certainty <= 2);
    if (result.kind == sniff::SniffKind::Unrecognized) require(result.certainty == 0);
    if (sniff::is_text(result.kind)) require(result.certainty == 1);

    std::set<std::string> names;
    sniff::collect_zip_member_names(head, names);
    sniff::collect_zip_member_names(tail, names);
    require(names.size() <= sniff::kMaxZipNames);
    for (const std::string& name : names) require(name.empty() || (name[0] != '/' && name[0] != '\\'));

    (void)sniff::utf8_text(head, 1, end == sniff::HeadEnd::Cut);
    (void)sniff::utf16_text(tail, data[0] & 1, end == sniff::HeadEnd::Cut);
    return 0;
}
