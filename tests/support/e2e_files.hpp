// What the end-to-end tests look at besides the driver's replies: files read whole and hashed,
// directory listings, system tools by name, and the driver's JSON spelled as text.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace oskavel_tests::e2e {

std::string read_file(const std::string& path);
std::string sha256(std::string_view bytes);
// The names directly in `directory`.
std::set<std::string> names_in(const std::string& directory);
// The absolute path of an installed tool, or empty.
std::string tool(const std::string& name);
// Whether `cmp` finds the two files (or devices) byte-equal.
bool same_bytes(const std::string& a, const std::string& b);
// A JSON string literal of `text`, and a parsed value written back as compact text.
std::string json_text(std::string_view text);
std::string dump(const oskavel_core::base::json::Value& value);

}  // namespace oskavel_tests::e2e
