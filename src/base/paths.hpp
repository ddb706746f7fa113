// Byte paths with component-wise semantics: "a//./b/" names the same place as "a/b", "/Volumes/Data2"
// is not below "/Volumes/Data", ".profile" has no extension and "a." has an empty one.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace oskavel_core::base::paths {

// The components of a path: "/" first for an absolute path, "." only where it leads a relative
// path, ".." kept, empty pieces and inner "." dropped.
std::vector<std::string_view> components(std::string_view path);

bool is_absolute(std::string_view path);

// The last component when it is a name (not "/", "." or ".."), "a/b/" giving "b".
std::optional<std::string_view> file_name(std::string_view path);
// The part of the file name after its last "."; none for ".profile" or a name without a dot.
std::optional<std::string_view> extension(std::string_view path);
// The file name without its extension; ".profile" stays ".profile".
std::optional<std::string_view> file_stem(std::string_view path);
// The path without its last component; none for "/" or "" ("a" gives "").
std::optional<std::string_view> parent(std::string_view path);

bool equal(std::string_view a, std::string_view b);
// True when `prefix`'s components lead `path`'s (a path starts with itself).
bool starts_with(std::string_view path, std::string_view prefix);
// Orders by components: "/" before "." before ".." before names, names byte-wise.
std::strong_ordering compare(std::string_view a, std::string_view b);

// Appends `child` with one separator; an absolute `child` replaces `base`.
std::string join(std::string_view base, std::string_view child);

// realpath(3): the absolute path with every link resolved. A path holding a NUL byte is refused
// as invalid input.
errors::IoResult<std::string> canonicalize(std::string_view path);

}  // namespace oskavel_core::base::paths
