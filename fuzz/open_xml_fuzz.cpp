// Any bytes as an Office document: the central-directory search and walk and the package check
// stay inside the file and its bounded samples, always explain themselves, and never claim more
// than medium confidence.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/files.hpp"
#include "found_files/scan.hpp"
#include "fuzz_checks.hpp"

namespace scan = oskavel_core::found_files::scan;

using fuzz_checks::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("open-xml", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
    if (!oskavel_core::base::files::write_all_at(fd, {data, size}, 0)) return 0;
    // Small prefixes too, so the directory is found in the tail as often as in the prefix.
    const std::size_t prefix_length = size == 0 ? 0 : std::min<std::size_t>(size, data[0] * 64u);
    static const std::optional<std::string> kExtensions[] = {"docx", "xlsx", "pptx", "thmx", std::nullopt};
    std::vector<std::string> evidence;
    auto confidence = scan::inspect_open_xml("", fd, size, {data, prefix_length},
                                             kExtensions[size % std::size(kExtensions)], evidence);
    require(confidence.has_value());
    require(*confidence != oskavel_core::found_files::models::Confidence::High);
    require(!evidence.empty() && evidence.size() <= 3);
    return 0;
}
