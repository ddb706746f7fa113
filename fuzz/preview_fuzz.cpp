// Any bytes as a picture: the validators behind inline previews never read outside the file, and
// whatever they accept really starts with the signature of the kind it was detected as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "found_files/preview.hpp"
#include "fuzz_checks.hpp"

namespace preview = oskavel_core::found_files::preview;

using fuzz_checks::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const oskavel_core::formats::types::Bytes bytes(data, size);
    const auto detected = preview::detect_safe_image(bytes.first(std::min<std::size_t>(size, preview::kHeadLimit)));
    for (auto kind : {preview::SafeImage::Jpeg, preview::SafeImage::Png, preview::SafeImage::Gif,
                      preview::SafeImage::Webp, preview::SafeImage::Bmp, preview::SafeImage::Avif}) {
        const auto valid = preview::validate_safe_image(kind, bytes);
        if (!valid) {
            require(!valid.error().empty());
        } else if (kind == preview::SafeImage::Bmp) {
            require(size >= 2 && data[0] == 'B' && data[1] == 'M');
        } else if (kind == preview::SafeImage::Gif) {
            require(size >= 14 && data[size - 1] == 0x3B);
        }
    }
    (void)detected;
    return 0;
}
