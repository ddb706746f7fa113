#include "support/helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/digest.hpp"
#include "support/loop_devices.hpp"

namespace oskavel_tests {

namespace digest = oskavel_core::base::digest;
namespace json = oskavel_core::base::json;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256(std::string_view bytes) { return digest::hex_lower(digest::sha256(bytes)); }

std::expected<std::string, std::string> sha256_of(const std::string& path) {
    auto out = loop_devices::run_tool(tool("sha256sum"), {path});
    if (!out) return std::unexpected(out.error());
    std::string hex = out->substr(0, 64);
    if (hex.size() != 64 || !digest::is_lower_hex(hex)) return std::unexpected("sha256sum printed no digest: " + *out);
    return hex;
}

std::string base64_decode(std::string_view text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto at = kAlphabet.find(c);
        if (at == std::string::npos) return {};
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

std::string json_text(std::string_view text) {
    json::Writer out;
    out.string(text);
    return out.take();
}

std::string dump(const json::Value& value) {
    json::Writer out;
    out.value(value);
    return out.take();
}

std::string tool(const std::string& name) {
    for (const char* directory : {"/usr/local/bin/", "/usr/bin/", "/usr/sbin/", "/sbin/", "/bin/"}) {
        const std::string path = directory + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

void run(const std::string& name, const std::vector<std::string>& args) {
    auto ran = loop_devices::run_tool(tool(name), args);
    ASSERT_TRUE(ran) << ran.error();
}

bool same_bytes(const std::string& a, const std::string& b) {
    return loop_devices::run_tool(tool("cmp"), {"-s", a, b}).has_value();
}

std::set<std::string> names_in(const std::string& directory) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) out.insert(entry.path().filename().string());
    return out;
}

}  // namespace oskavel_tests
