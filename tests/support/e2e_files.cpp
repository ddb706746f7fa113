/*
 * Helpers that end-to-end tests use to look at results. Files are read whole into memory, hashes
 * cover just the bytes handed in, and comparing two files is left to an external cmp, located by
 * the same directory search that tests use for other programs.
 */
#include "support/e2e_files.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/digest.hpp"
#include "support/loop_devices.hpp"

namespace oskavel_tests::e2e {

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string sha256(std::string_view bytes) {
    oskavel_core::base::digest::Sha256 hash;
    hash.update(bytes);
    return oskavel_core::base::digest::hex_lower(hash.finish());
}

std::set<std::string> names_in(const std::string& directory) {
    std::set<std::string> out;
    // This iterator throws when the directory cannot be opened, so a missing directory is not
    // mistaken for an empty one.
    for (const auto& entry : std::filesystem::directory_iterator(directory)) out.insert(entry.path().filename().string());
    return out;
}

std::string tool(const std::string& name) {
    // PATH is not consulted; the first directory holding an executable of that name wins.
    for (const char* directory : {"/usr/local/bin/", "/usr/bin/", "/usr/sbin/", "/sbin/", "/bin/"}) {
        const std::string path = directory + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

bool same_bytes(const std::string& a, const std::string& b) {
    return loop_devices::run_tool(tool("cmp"), {"-s", a, b}).has_value();
}

std::string json_text(std::string_view text) {
    oskavel_core::base::json::Writer out;
    out.string(text);
    return out.take();
}

std::string dump(const oskavel_core::base::json::Value& value) {
    oskavel_core::base::json::Writer out;
    out.value(value);
    return out.take();
}

}  // namespace oskavel_tests::e2e
