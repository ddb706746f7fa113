// Inline previews of found files, shown only where the content was checked to be safe to display:
// pictures in six formats after the whole file passed a structural check, and bounded plain text.
// Everything else gets a message in place of content. Files are only read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "formats/types.hpp"
#include "found_files/models.hpp"

namespace oskavel_core::found_files::preview {

enum class SafeImage : std::uint8_t { Jpeg, Png, Gif, Webp, Bmp, Avif };

inline constexpr std::uint64_t kImageLimit = 12582912;  // 12 MiB
inline constexpr std::uint64_t kTextLimit = 262144;     // 256 KiB
inline constexpr std::size_t kHeadLimit = 64;

std::string_view display_name(SafeImage kind);
std::string_view media_type(SafeImage kind);
bool extension_matches(SafeImage kind, std::string_view lower_case_extension);

bool is_image_extension(std::string_view extension);
bool is_safe_text(std::string_view extension);
bool is_video(std::string_view extension);
bool is_document(std::string_view extension);

// The safe image kind a file's first bytes show, if any.
std::optional<SafeImage> detect_safe_image(formats::types::Bytes head);

// Whether the whole file's bytes hold together as `kind`; the failure is a one-line reason.
std::expected<void, std::string> validate_safe_image(SafeImage kind, formats::types::Bytes bytes);

// The preview of the file at `path`. Fails only for files that cannot be read or are not
// regular files, or that change while they are read (InvalidData, and only then).
base::errors::IoResult<models::Preview> preview_file(const std::string& path);

}  // namespace oskavel_core::found_files::preview
