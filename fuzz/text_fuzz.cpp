// Lossy decoding must always yield valid UTF-8, keep valid input unchanged and keep one code point
// per maximal invalid subpart; trimming and cutting must never split a sequence.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"

namespace text = oskavel_core::base::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string lossy = text::utf8_lossy(input);
    if (!text::is_valid_utf8(lossy)) std::abort();
    if (text::is_valid_utf8(input) && lossy != input) std::abort();
    if (text::code_point_count(lossy) != text::code_point_count(input)) std::abort();
    const std::string_view trimmed = text::trim(lossy);
    if (!text::is_valid_utf8(trimmed)) std::abort();
    const std::string_view cut = text::truncate_code_points(lossy, size % 17);
    if (!text::is_valid_utf8(cut) || text::code_point_count(cut) > size % 17) std::abort();
    return 0;
}
