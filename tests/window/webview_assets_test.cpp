// The embedded web interface: what the build compiled in, and how each path is answered.
#include "window/webview_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include "base/digest.hpp"
#include "base/process.hpp"
#include "support/helpers.hpp"

namespace {

namespace assets = oskavel_desktop::webview_assets;
namespace fs = std::filesystem;
using oskavel_tests::read_file;

// Two levels up from the fixtures folder: /r/tests/fixtures leads to /r/app/ui/dist.
const fs::path dist = fs::path(OSKAVEL_FIXTURES_DIR).parent_path().parent_path() / "app" / "ui" / "dist";

// Compared as exact text, so the order of the directives matters too. It must begin with
// default-src 'self', because the page's policy is built by inserting sources right after that
// part.
const std::string base_policy =
    "default-src 'self'; img-src 'self' data: asset: oskavel://app; media-src 'self' asset: oskavel://app; "
    "style-src 'self' 'unsafe-inline'; connect-src ipc: oskavel://app";

TEST(WebviewAssets, EveryFileOfTheWebBuildIsEmbeddedAndDecompressesToItsBytes) {
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        // Files whose own name starts with a dot are expected to be left out; the name of the
        // folder around them is not looked at.
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) {
            // Turns a disk path into the path a request would use, so assets/app.js under the
            // folder becomes /assets/app.js.
            on_disk.insert("/" + fs::relative(entry.path(), dist).generic_string());
        }
    }
    std::set<std::string> embedded;
    for (const auto& asset : assets::embedded_assets()) {
        embedded.insert(std::string(asset.path));
        auto bytes = assets::decompress(asset);
        ASSERT_TRUE(bytes) << bytes.error();
        // The leading slash has to go: joining a folder with an absolute path would drop the
        // folder and read from the root of the disk.
        EXPECT_EQ(*bytes, read_file(dist / std::string(asset.path).substr(1))) << asset.path;
        // Data that does not compress may grow a little, but by less than 16 bytes: an asset of
        // 100 bytes may take up to 115.
        EXPECT_LT(asset.compressed_size, asset.size + 16) << asset.path;
    }
    // Comparing whole sets catches both a file that was not embedded and an embedded one that is
    // no longer on disk.
    EXPECT_EQ(embedded, on_disk);
    // Two empty sets would be equal as well, so the page itself is asked for by name.
    EXPECT_TRUE(embedded.contains("/index.html"));
}

TEST(WebviewAssets, CorruptStreamIsReportedNotServed) {
    const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
    // Declares 10 bytes of content over four bytes that do not decompress; the error has to name
    // the asset's path.
    assets::EmbeddedAsset broken{"/broken.js", garbage, sizeof garbage, 10};
    auto bytes = assets::decompress(broken);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "embedded asset /broken.js is corrupt");
}

TEST(WebviewAssets, EachPathIsAnsweredWithItsTypeAndThePolicy) {
    // Looked up among the assets, so the test does not depend on the file name the web build gives
    // its script.
    std::string script_path;
    for (const auto& asset : assets::embedded_assets()) {
        if (asset.path.ends_with(".js")) script_path = std::string(asset.path);
    }
    ASSERT_FALSE(script_path.empty());

    struct Case {
        std::string path;
        int status;
        std::string type;
    };
    // Paths are matched exactly: a bare slash does not stand for the page, case and a trailing
    // slash count, and dots are not resolved. A refused path still gets a type and both headers.
    const Case cases[] = {
        {"/index.html", 200, "text/html"},
        {script_path, 200, "text/javascript"},
        {"/missing.png", 404, "text/plain"},
        {"/", 404, "text/plain"},
        {"", 404, "text/plain"},
        {"/INDEX.HTML", 404, "text/plain"},
        {"/index.html/", 404, "text/plain"},
        {"/../index.html", 404, "text/plain"},
    };
    for (const Case& c : cases) {
        auto response = assets::respond(c.path);
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.content_type, c.type) << c.path;
        // The type is repeated among the headers, next to the policy.
        ASSERT_EQ(response.headers.size(), 2u) << c.path;
        EXPECT_EQ(response.headers[0], std::make_pair(std::string("Content-Type"), c.type)) << c.path;
        EXPECT_EQ(response.headers[1].first, "Content-Security-Policy") << c.path;
        // The policy is that of the requested path, also when the answer is 404.
        EXPECT_EQ(response.headers[1].second, assets::content_security_policy(c.path)) << c.path;
    }
    EXPECT_EQ(assets::respond("/index.html").body, read_file(dist / "index.html"));
}

TEST(WebviewAssets, PolicyIsFixedAndThePageAddsOnlyItsRecordedHashSources) {
    // A path other than the page gets the fixed policy with nothing added.
    EXPECT_EQ(assets::content_security_policy("/assets/app.js"), base_policy);
    std::string page_policy = assets::content_security_policy("/index.html");
    std::string sources;
    for (auto source : assets::index_hash_sources()) {
        EXPECT_TRUE(source.starts_with("'sha256-") && source.ends_with("'")) << source;
        sources += " " + std::string(source);
    }
    // The hashes belong to default-src, which browsers apply to scripts when a policy has no
    // script-src. They follow 'self' with one space before each, and the remaining directives come
    // after them unchanged.
    EXPECT_EQ(page_policy, "default-src 'self'" + sources + base_policy.substr(std::string("default-src 'self'").size()));
}

// The build records a hash source for each inline script of the page, none for external ones.
TEST(WebviewAssets, BuildHashesOnlyThePagesInlineScripts) {
    namespace digest = oskavel_core::base::digest;
    namespace process = oskavel_core::base::process;
    // The process number keeps test processes that run at the same time apart, and removing the
    // folder first clears what an earlier run with the same number left.
    fs::path dir = fs::temp_directory_path() / ("oskavel-embed-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "dist" / "assets");
    // One inline script under an upper-case tag, one external script, and one inline module with
    // line breaks. The stream is a temporary, so the file is complete on disk when the statement
    // ends.
    std::ofstream(dir / "dist" / "index.html")
        << "<html><head><SCRIPT>first()</SCRIPT><script type=\"module\" src=\"/assets/x.js\"></script>"
           "<script type=\"module\">\n second();\n</script></head></html>";
    std::ofstream(dir / "dist" / "assets" / "x.js") << "external()";
    std::ofstream(dir / "dist" / ".keep");

    process::Command command;
    command.program = std::string(OSKAVEL_BUILD_DIR) + "/embed_assets";
    // The tool takes the folder to embed and then the source file to write.
    command.args = {(dir / "dist").string(), (dir / "out.cpp").string()};
    auto result = process::run(std::move(command));
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->status.code, 0) << result->stderr_bytes;
    // Read into memory before the folder is removed; the checks below work on this copy.
    std::string generated = read_file(dir / "out.cpp");
    fs::remove_all(dir);

    // Builds the expected source as a browser does: the SHA-256 of the exact text between the
    // tags, in base64.
    auto source = [](std::string_view script) {
        auto sum = digest::sha256(script);
        return "'sha256-" + digest::base64_encode(std::span<const std::uint8_t>(sum)) + "'";
    };
    EXPECT_NE(generated.find(source("first()")), std::string::npos);
    // The line breaks and the leading space are part of the hashed text; trimming them would give
    // a hash the browser does not accept.
    EXPECT_NE(generated.find(source("\n second();\n")), std::string::npos);
    // The external file has no hash recorded, yet its path must appear because it is embedded as
    // an asset.
    EXPECT_EQ(generated.find(source("external()")), std::string::npos);
    EXPECT_NE(generated.find("\"/assets/x.js\""), std::string::npos);
    EXPECT_EQ(generated.find(".keep"), std::string::npos);
}

TEST(WebviewAssets, ContentTypesFollowTheExtensionInAnyCase) {
    // The type ignores the case of the extension, unlike the path lookup above. A missing or
    // unknown extension falls back to plain bytes.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},          {"/a/b.JS", "text/javascript"},
        {"/s.css", "text/css"},                {"/oskavel-mark.png", "image/png"},
        {"/oskavel-mark.svg", "image/svg+xml"}, {"/x.woff2", "font/woff2"},
        {"/noextension", "application/octet-stream"}, {"/x.unknown", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(assets::content_type(path), type) << path;
}

}  // namespace
