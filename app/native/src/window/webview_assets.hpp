// The web interface compiled into the executable: every file of the web build, Brotli-compressed,
// served from memory under its path with the content security policy as a response header.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskavel_desktop::webview_assets {

// One embedded file, as the build tool writes it into the generated source.
struct EmbeddedAsset {
    std::string_view path;                 // "/index.html", "/assets/index-….js"
    const unsigned char* compressed;       // Brotli stream
    std::size_t compressed_size;
    std::size_t size;                      // decompressed
};

// What the generated source provides.
std::span<const EmbeddedAsset> embedded_assets();
// "'sha256-…'" sources the build recorded for the inline scripts of "/index.html".
std::span<const std::string_view> index_hash_sources();

inline constexpr std::string_view scheme = "oskavel";
inline constexpr std::string_view host = "app";
inline constexpr std::string_view origin = "oskavel://app";

// The policy every asset is served with; the page's own hash sources join its default-src.
std::string content_security_policy(std::string_view path);

std::string_view content_type(std::string_view path);

const EmbeddedAsset* find(std::string_view path);

// The file's bytes, or a description of why the embedded stream is unusable.
std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset);

// A complete answer to a request for `path`.
struct Response {
    int status = 404;
    std::string reason;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
Response respond(std::string_view path);

}  // namespace oskavel_desktop::webview_assets
