/*
 * Answers a request for a page path out of the embedded, compressed files. respond drives the
 * rest: it looks the path up, unpacks the bytes, then adds the type and the policy, so a missing
 * or corrupt asset still leaves with a status, a body and both headers. No mutable state is
 * shared, and nothing is cached: a file is decompressed again each time it is served.
 */
#include "window/webview_assets.hpp"

#include <brotli/decode.h>

#include <array>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace oskavel_desktop::webview_assets {

namespace {

// The page's own origin stands in for both the asset and the bridge protocols: assets come from
// the custom scheme and commands travel over a script-message handler, not a protocol.
constexpr std::string_view policy_head = "default-src 'self'";
// Begins with a semicolon because default-src stays open until the hash sources have been
// appended; this text closes it.
constexpr std::string_view policy_tail =
    "; img-src 'self' data: asset: oskavel://app"
    "; media-src 'self' asset: oskavel://app"
    "; style-src 'self' 'unsafe-inline'"
    "; connect-src ipc: oskavel://app";

struct TypeByExtension {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array<TypeByExtension, 14> content_types{{
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain"},
}};

}  // namespace

// With one recorded hash, "/index.html" gets "default-src 'self' 'sha256-…'; img-src …". The
// policy has no script-src, so default-src governs scripts and the hashes must go there.
std::string content_security_policy(std::string_view path) {
    std::string policy(policy_head);
    if (path == "/index.html") {
        for (std::string_view source : index_hash_sources()) {
            policy += ' ';
            policy += source;
        }
    }
    policy += policy_tail;
    return policy;
}

// Extensions are compared in lower case, so ".PNG" still gives "image/png". No extension, or one
// outside the table, falls back to plain bytes.
std::string_view content_type(std::string_view path) {
    auto extension = oskavel_core::base::paths::extension(path);
    if (extension) {
        std::string lower = oskavel_core::base::text::ascii_lowercase(*extension);
        for (const auto& entry : content_types) {
            if (entry.extension == lower) return entry.type;
        }
    }
    return "application/octet-stream";
}

// Exact, case-sensitive match: "/" does not stand for "/index.html". The pointer refers to the
// embedded table itself, not to a copy.
const EmbeddedAsset* find(std::string_view path) {
    for (const EmbeddedAsset& asset : embedded_assets()) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    // Goes in as the capacity of the buffer and comes back as the number of bytes written.
    std::size_t decoded = out.size();
    auto result = BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &decoded,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
    // A stream longer than the recorded size fails for lack of room, but a shorter one decodes
    // successfully: with size 100 and 90 bytes written, only the second test catches it.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
        return std::unexpected("embedded asset " + std::string(asset.path) + " is corrupt");
    }
    return out;
}

Response respond(std::string_view path) {
    Response response;
    const EmbeddedAsset* asset = find(path);
    std::expected<std::string, std::string> body;
    if (asset != nullptr) body = decompress(*asset);
    // A body that was never assigned holds an empty string and counts as a success, so the missing
    // asset needs its own test.
    if (asset == nullptr || !body) {
        response.status = asset == nullptr ? 404 : 500;
        response.reason = asset == nullptr ? "Not Found" : "Internal Server Error";
        response.content_type = "text/plain";
        response.body = asset == nullptr ? "Not Found" : body.error();
    } else {
        response.status = 200;
        response.reason = "OK";
        response.content_type = std::string(content_type(path));
        response.body = std::move(*body);
    }
    // WebKit takes the type from the custom headers when it checks a style sheet under nosniff,
    // so it is repeated there.
    response.headers.emplace_back("Content-Type", response.content_type);
    response.headers.emplace_back("Content-Security-Policy", content_security_policy(path));
    return response;
}

}  // namespace oskavel_desktop::webview_assets
