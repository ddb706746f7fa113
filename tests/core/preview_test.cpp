/*
 * Checks what a file preview shows and when it is refused, using small files built byte by byte
 * and written to a temporary directory. An image needs a known signature and a complete structure
 * before its bytes go into a data URL; other files are judged by extension, and for .ts also by
 * content. The results are reduced to one line of text, so kind, type, warning, content and
 * truncation are compared together. Separate tests cover the size limits, the decoded content of
 * the data URL and sources that are not regular files.
 */
#include "found_files/preview.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/format_fixtures.hpp"
#include "support/helpers.hpp"
#include "support/temp_dir.hpp"

namespace preview = oskavel_core::found_files::preview;
namespace models = oskavel_core::found_files::models;
namespace fx = oskavel_test::fixtures;

namespace {

using fx::Bytes;
using oskavel_tests::base64_decode;

// kind | mime | warning | text (or the data-URL prefix) | truncated
std::string shown(const models::Preview& p) {
    std::string content = p.text ? "text:" + *p.text : "";
    // Only the part up to and including the comma is kept, so the expected strings stay short. The
    // added "data:" tag explains the doubled word in them, as in "data:data:image/png;base64,". If
    // both contents were set, the URL would hide the text.
    if (p.data_url) content = "data:" + p.data_url->substr(0, p.data_url->find(',') + 1);
    return std::string(models::spelling(p.kind)) + " | " + p.mime_type.value_or("-") + " | " +
           p.warning.value_or("-") + " | " + content + (p.truncated ? " | truncated" : "");
}

std::string preview_of(const std::string& path) {
    auto got = preview::preview_file(path);
    // Hard errors get their own prefix, so they cannot be mistaken for a preview of kind
    // "unsupported", which is a successful result with a warning.
    if (!got) return "error: " + got.error().message;
    EXPECT_EQ(got->path, path);
    return shown(*got);
}

// Builds a one-pixel GIF. Without the image block it is still well framed from header to trailer
// but shows nothing, and trailing puts that many zero bytes after the trailer; the preview refuses
// both variants.
Bytes gif(bool with_image, std::size_t trailing = 0) {
    Bytes out = fx::bytes("GIF89a\x01\x00\x01\x00\x80\x00\x00");
    out.insert(out.end(), {0, 0, 0, 0xFF, 0xFF, 0xFF});  // two-entry global colour table
    out.insert(out.end(), {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00});  // graphic control extension
    if (with_image) {
        out.insert(out.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00});
    }
    // This byte is the GIF trailer, which ends the block sequence.
    out.push_back(0x3B);
    out.resize(out.size() + trailing, 0);
    return out;
}

Bytes webp(std::string_view chunk_type, std::uint32_t chunk_size) {
    Bytes chunk = fx::bytes_of(chunk_type);
    // RIFF sizes are little-endian, so the lowest byte goes first.
    for (int shift = 0; shift < 32; shift += 8) chunk.push_back(static_cast<std::uint8_t>(chunk_size >> shift));
    // The payload is zeros, plus one padding byte when the size is odd, because RIFF chunks start
    // on even offsets. The size field written above leaves out that padding.
    chunk.resize(chunk.size() + chunk_size + (chunk_size & 1), 0);
    // Counts "WEBP" and the padded chunk but not the first eight bytes. For a payload of 10 the
    // chunk is 4 + 4 + 10 = 18 bytes, the total 22 and the file 30.
    const auto total = static_cast<std::uint32_t>(4 + chunk.size());
    Bytes out = fx::bytes("RIFF");
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(total >> shift));
    return fx::concat({out, fx::bytes("WEBP"), chunk});
}

// Builds a one-pixel, 24-bit BMP with a header of the given size; 40 and 12 are accepted by the
// preview and 20 is refused.
Bytes bmp(std::size_t header_size = 40) {
    Bytes out = {'B', 'M'};
    // The file header takes 14 bytes, and one 24-bit pixel takes 3 bytes padded to a row of 4.
    // With the default header that makes 14 + 40 + 4 = 58.
    const std::size_t size = 14 + header_size + 4;
    auto put32 = [&](std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    put32(static_cast<std::uint32_t>(size));
    put32(0);
    // The pixel data starts right after both headers, at offset 54 for the default.
    put32(static_cast<std::uint32_t>(14 + header_size));
    put32(static_cast<std::uint32_t>(header_size));
    // The 12-byte header stores its dimensions in 16 bits, so the same fields take 8 bytes where
    // the longer form takes 12.
    if (header_size == 12) {
        out.insert(out.end(), {1, 0, 1, 0, 1, 0, 24, 0});  // 16-bit width, height, planes, bits
    } else {
        put32(1);                               // width
        // A negative height is stored in two's complement, so it goes out as four 0xFF bytes.
        put32(static_cast<std::uint32_t>(-1));  // height, top-down
        out.insert(out.end(), {1, 0, 24, 0});   // planes, bits
    }
    // Fills the rest of the header and the pixel row with zeros, so the length matches the size
    // already written at the front.
    out.resize(size, 0);
    return out;
}

TEST(PreviewFile, Images) {
    oskavel_tests::TempDir dir;
    const Bytes png = fx::png_grey();
    Bytes png_cut = png;
    // Cuts into the last chunk, so its declared length runs past the end of the file.
    png_cut.resize(png.size() - 3);
    const Bytes avif_ftyp = fx::box("ftyp", fx::bytes("avif\0\0\0\0avifmif1"));
    const Bytes avif = fx::concat({avif_ftyp, fx::box("meta", Bytes(8, 0)), fx::box("mdat", Bytes(16, 7))});
    const Bytes avif_no_media = fx::concat({avif_ftyp, fx::box("meta", Bytes(8, 0))});
    // Three bytes are too few for another box header, so they cannot be read as a further box.
    const Bytes avif_trailing = fx::concat({avif, Bytes(3, 0)});
    const std::string ok_png = "image | image/png | - | data:data:image/png;base64,";
    struct Case {
        std::string name;
        Bytes contents;
        std::string expected;
    };
    // The content decides the type and the extension only adds a warning, so PNG bytes named .jpg
    // are still shown as PNG. A matching extension is found regardless of case. The signature also
    // outranks a text extension: a .txt file that begins with "BM" is taken for a bitmap and
    // refused when its header does not fit. The reverse holds as well, since an image extension
    // without an image signature is refused and not shown as text.
    const Case cases[] = {
        {"upper.PNG", png, ok_png},
        {"mismatch.jpg", png, "image | image/png | Detected PNG content does not match the .jpg filename extension | "
                              "data:data:image/png;base64,"},
        {"no-extension", png, "image | image/png | Detected PNG content, but the filename has no matching image "
                              "extension | data:data:image/png;base64,"},
        {"cut.png", png_cut, "unsupported | - | Inline preview refused: PNG chunk exceeds available bytes | "},
        {"photo.jpg", fx::jpeg({}), "image | image/jpeg | - | data:data:image/jpeg;base64,"},
        {"anim.gif", gif(true), "image | image/gif | - | data:data:image/gif;base64,"},
        {"trailing.gif", gif(true, 1), "unsupported | - | Inline preview refused: GIF block structure is incomplete or "
                                       "invalid | "},
        {"empty.gif", gif(false), "unsupported | - | Inline preview refused: GIF block structure is incomplete or "
                                  "invalid | "},
        {"extended.webp", webp("VP8X", 10), "image | image/webp | - | data:data:image/webp;base64,"},
        {"lossless.webp", webp("VP8L", 4),
         "unsupported | - | Inline preview refused: WebP container has no complete image bitstream chunk | "},
        {"still.avif", avif, "image | image/avif | - | data:data:image/avif;base64,"},
        {"nomedia.avif", avif_no_media,
         "unsupported | - | Inline preview refused: AVIF container lacks complete metadata/media boxes | "},
        {"trailing.avif", avif_trailing,
         "unsupported | - | Inline preview refused: valid ISO boxes precede trailing or incomplete bytes | "},
        {"picture.bmp", bmp(), "image | image/bmp | - | data:data:image/bmp;base64,"},
        {"core.bmp", bmp(12), "image | image/bmp | - | data:data:image/bmp;base64,"},
        {"odd-header.bmp", bmp(20), "unsupported | - | Inline preview refused: BMP header or declared bounds are invalid | "},
        {"letter.txt", fx::bytes("BMW parts list, plain text"),
         "unsupported | - | Inline preview refused: BMP header or declared bounds are invalid | "},
        {"fake.jpg", fx::bytes("just words"),
         "unsupported | - | Inline preview refused because the file does not have a supported image signature | "},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write(c.name, fx::as_string(c.contents));
        EXPECT_EQ(preview_of(path), c.expected) << c.name;
    }
    // The data URL carries the file itself.
    auto shown_png = preview::preview_file(dir.file("upper.PNG"));
    // This reads the file written by the first case of the loop, so that case has to keep its
    // name.
    ASSERT_TRUE(shown_png && shown_png->data_url);
    EXPECT_EQ(base64_decode(shown_png->data_url->substr(shown_png->data_url->find(',') + 1)), fx::as_string(png));
}

TEST(PreviewFile, ImageSizeLimit) {
    oskavel_tests::TempDir dir;
    const Bytes at_limit = fx::jpeg({.size = preview::kImageLimit});
    // The limit is 12 * 1024 * 1024 bytes, and a file of exactly that size is still shown in full.
    ASSERT_EQ(at_limit.size(), 12582912u);
    const std::string path = dir.write("limit.jpg", fx::as_string(at_limit));
    auto shown_limit = preview::preview_file(path);
    ASSERT_TRUE(shown_limit) << shown_limit.error().message;
    ASSERT_TRUE(shown_limit->data_url);
    EXPECT_EQ(base64_decode(shown_limit->data_url->substr(std::string("data:image/jpeg;base64,").size())),
              fx::as_string(at_limit));

    // One byte more and the data URL is gone, but the kind and type stay, because the signature is
    // recognised even though the structure is not checked.
    const std::string over = dir.write("over.jpg", fx::as_string(fx::jpeg({.size = preview::kImageLimit + 1})));
    EXPECT_EQ(preview_of(over), "image | image/jpeg | Image signature matched, but the file is too large for bounded "
                                "structural validation and inline preview | ");
}

TEST(PreviewFile, TextAndOtherFormats) {
    oskavel_tests::TempDir dir;
    // 300 * 1024 = 307200 bytes, which is beyond the 262144 bytes of text that a preview shows.
    std::string long_log(300 * 1024, 'x');
    // Little-endian UTF-16 with its byte order mark. The last character, U+00E9, becomes the two
    // bytes C3 A9 in the UTF-8 result, and the mark itself is not shown.
    const std::string utf16_text = fx::as_string(fx::bytes("\xFF\xFE" "h\0i\0 \0\xE9\0"));
    struct Case {
        std::string name;
        std::string contents;
        std::string expected;
    };
    // The .ts extension is shared by source code and transport streams, so its content is
    // examined: packets give video, readable text gives text, and neither gives "unsupported".
    // UTF-16 text has to pass as text there despite its NUL bytes. An invalid byte in text is
    // replaced by U+FFFD instead of failing the preview. For formats without an inline preview the
    // kind follows the extension, so "movie.mp4" counts as video whatever it contains.
    const Case cases[] = {
        {"short.txt", "0123456789", "text | text/plain | - | text:0123456789"},
        {"empty.txt", "", "text | text/plain | - | text:"},
        {"server.log", long_log,
         "text | text/plain | Preview is truncated; recovery copies the full file | text:" + long_log.substr(0, 262144) +
             " | truncated"},
        {"wide.txt", utf16_text, "text | text/plain | - | text:hi \xC3\xA9"},
        {"wide.ts", utf16_text, "text | text/plain | - | text:hi \xC3\xA9"},
        {"broken.md", "ok \xFF done", "text | text/plain | - | text:ok \xEF\xBF\xBD done"},
        {"stream.ts", fx::as_string(fx::ts_packets(8)),
         "video | video/mp2t | MPEG transport-stream content was verified; a safe inline video preview is not "
         "available yet | "},
        {"source.ts", "export function add(a: number, b: number) { return a + b; }\n",
         "text | text/plain | - | text:export function add(a: number, b: number) { return a + b; }\n"},
        {"noise.ts", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x0e\x0f", 10),
         "unsupported | - | The ambiguous .ts file does not contain enough bounded text or MPEG transport-stream "
         "evidence for a safe preview | "},
        {"movie.mp4", "not an image", "video | - | A safe inline preview is not available for this format yet | "},
        {"paper.pdf", "%PDF-1.4", "document | - | A safe inline preview is not available for this format yet | "},
        {"archive.zip", "PK", "unsupported | - | A safe inline preview is not available for this format yet | "},
        {"plain", "no extension at all", "unsupported | - | A safe inline preview is not available for this format yet | "},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write(c.name, c.contents);
        EXPECT_EQ(preview_of(path), c.expected) << c.name;
    }

    // A multi-byte character cut by the sample limit is left out rather than shown as U+FFFD.
    const std::string accented = std::string(262143, 'a') + "\xC3\xA9" + "tail";
    const std::string cut = dir.write("cut.txt", accented);
    auto cut_shown = preview::preview_file(cut);
    ASSERT_TRUE(cut_shown && cut_shown->text);
    // The sample of 262144 bytes ends with C3, and its partner A9 is the first byte outside.
    // Dropping the half character leaves 262143.
    EXPECT_EQ(*cut_shown->text, std::string(262143, 'a'));
    EXPECT_TRUE(cut_shown->truncated);
}

TEST(PreviewFile, RefusesWhatIsNotARegularFile) {
    oskavel_tests::TempDir dir;
    const std::string picture = dir.write("p.png", fx::as_string(fx::png_grey()));
    // The link points to a valid picture, so a refusal shows that the link itself is judged and
    // not its target.
    ASSERT_EQ(::symlink(picture.c_str(), dir.file("link.png").c_str()), 0);
    // Opening a pipe for reading normally waits for a writer, and none exists here, so the preview
    // has to refuse it without blocking.
    ASSERT_EQ(::mkfifo(dir.file("pipe.txt").c_str(), 0600), 0);
    for (const std::string& path : {dir.file("link.png"), dir.path(), std::string("/dev/null"), dir.file("pipe.txt")}) {
        auto refused = preview::preview_file(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().message, "preview source must be a regular file") << path;
        EXPECT_EQ(refused.error().kind, oskavel_core::base::errors::IoErrorKind::InvalidInput);
    }
    auto missing = preview::preview_file(dir.file("missing.png"));
    ASSERT_FALSE(missing);
    // A missing file keeps its own error kind, so a caller can tell it from a path that exists but
    // is not a regular file.
    EXPECT_EQ(missing.error().kind, oskavel_core::base::errors::IoErrorKind::NotFound);
}

}  // namespace
