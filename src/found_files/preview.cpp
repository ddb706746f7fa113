/*
 * Builds a preview reply for one path by looking at the content first and the filename extension
 * second. preview_file opens the path, matches its first bytes against six picture signatures, and
 * on a hit reads the whole file, runs the structural check for that kind and returns the bytes as
 * a base64 data URL. Without a hit, the extension decides between a bounded text sample and a
 * reply that carries only a kind and a warning. The checks share one table of picture kinds and
 * hand back a reason string on refusal, which becomes the warning. Nothing is kept between calls.
 */
#include "found_files/preview.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "base/digest.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "formats/matcher.hpp"
#include "formats/probe.hpp"
#include "formats/sniff.hpp"

namespace oskavel_core::found_files::preview {

namespace errors = base::errors;
namespace files = base::files;
namespace text = base::text;
using formats::types::Bytes;
using models::Preview;
using models::PreviewKind;

namespace {

// Ties a picture kind to the name and media type put in replies, the registry row used for
// probing, and the extensions that raise no mismatch warning.
struct ImageInfo {
    std::string_view name;
    std::string_view media_type;
    std::string_view row_id;  // empty: checked here alone
    std::span<const std::string_view> extensions;
};

constexpr std::string_view kJpegExtensions[] = {"jpg", "jpe", "jpeg", "jfif"};
constexpr std::string_view kPngExtensions[] = {"png"};
constexpr std::string_view kGifExtensions[] = {"gif"};
constexpr std::string_view kWebpExtensions[] = {"webp"};
constexpr std::string_view kBmpExtensions[] = {"bmp", "dib"};
constexpr std::string_view kAvifExtensions[] = {"avif", "avifs"};

// The rows must stand in the order of the SafeImage enumerators (Jpeg, Png, Gif, Webp, Bmp, Avif),
// because info() uses the enumerator's value as the index. A row out of place would give one
// format another's media type and extensions.
constexpr ImageInfo kInfo[] = {
    {"JPEG", "image/jpeg", "jpeg", kJpegExtensions}, {"PNG", "image/png", "png", kPngExtensions},
    {"GIF", "image/gif", "", kGifExtensions},        {"WebP", "image/webp", "webp", kWebpExtensions},
    {"BMP", "image/bmp", "", kBmpExtensions},        {"AVIF", "image/avif", "avif", kAvifExtensions},
};

const ImageInfo& info(SafeImage kind) { return kInfo[static_cast<int>(kind)]; }

// Compares bytes exactly, so the extension must already be lower case and without its dot;
// preview_file prepares it that way.
template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view extension) {
    return std::find(std::begin(list), std::end(list), extension) != std::end(list);
}

// The integer readers do no bounds check: the caller must have shown that at + 1, or at + 3 for
// the 32-bit ones, lies inside the bytes.
std::uint16_t le16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t le32(Bytes b, std::size_t at) {
    // Each byte is widened before it is shifted; as a plain int, a top byte of 0x80 or more
    // shifted by 24 would not fit the sign range.
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}
std::uint32_t be32(Bytes b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}
bool has_at(Bytes b, std::size_t at, std::string_view expected) {
    // Testing at <= size first keeps the subtraction from wrapping, so a position past the end
    // gives false instead of a read out of bounds.
    return at <= b.size() && expected.size() <= b.size() - at &&
           std::memcmp(b.data() + at, expected.data(), expected.size()) == 0;
}

using Check = std::expected<void, std::string>;

Check refuse(std::string_view reason) { return std::unexpected(std::string(reason)); }

// The registry probe must close exactly at the end of the file (JPEG, PNG, WebP) or, for AVIF,
// bound every top-level box up to it.
Check probe_whole(std::string_view row_id, Bytes bytes, formats::probe::ProbeVerdict wanted,
                  formats::probe::BoundaryKind boundary) {
    const formats::types::FormatSpec* row = formats::types::find_format(row_id);
    if (!row) return refuse("the detected image format is absent from the registry");
    const auto report = formats::probe::probe(*row, bytes);
    // The boundary must equal the file's length, so a picture with extra bytes after its end is
    // refused even when the probe's verdict is the wanted one.
    if (report.verdict != wanted || report.boundary.kind != boundary || report.boundary.offset != bytes.size()) {
        return refuse(report.message);
    }
    return {};
}

// Walks the chunks that follow the 12-byte RIFF/WEBP header; their sizes must lead exactly to the
// end of the file.
Check validate_webp_container(Bytes b) {
    constexpr std::string_view kReason = "WebP container has no complete image bitstream chunk";
    const std::size_t len = b.size();
    if (len < 20 || !has_at(b, 0, "RIFF") || !has_at(b, 8, "WEBP")) return refuse(kReason);
    std::size_t at = 12;
    bool image = false;
    while (at != len) {
        // at > len is tested first because len - at is unsigned and would wrap. It happens when an
        // odd-sized last chunk lacks its padding byte.
        if (at > len || len - at < 8) return refuse(kReason);
        const std::uint64_t size = le32(b, at + 4);
        if (size > len - at - 8) return refuse(kReason);
        if ((has_at(b, at, "VP8X") && size == 10) || (has_at(b, at, "VP8L") && size > 4) ||
            (has_at(b, at, "VP8 ") && size > 9)) {
            image = true;
        }
        // Chunks are padded to an even length: a size of 5 advances by 8 + 5 + 1 = 14 bytes, a
        // size of 6 also by 14.
        at += 8 + size + (size & 1);
    }
    if (!image) return refuse(kReason);
    return {};
}

// Walks the top-level boxes only, without entering them. Metadata and media may come in either
// order, but both must be there.
Check validate_avif_boxes(Bytes b) {
    constexpr std::string_view kReason = "AVIF container lacks complete metadata/media boxes";
    const std::size_t len = b.size();
    bool metadata = false;
    bool media = false;
    std::size_t at = 0;
    while (at < len) {
        if (len - at < 8) return refuse(kReason);
        const std::uint64_t size = be32(b, at);
        // A box's size counts its own 8-byte header, so the minimum of 8 also guarantees that the
        // loop moves forward. The upper bound means the last box can end only at the end of the
        // file, never beyond it.
        if (size < 8 || size > len - at) return refuse(kReason);  // 0 and 1 (open or 64-bit sizes) included
        metadata = metadata || has_at(b, at + 4, "moov") || has_at(b, at + 4, "meta");
        media = media || has_at(b, at + 4, "mdat");
        at += size;
    }
    if (len == 0 || !metadata || !media) return refuse(kReason);
    return {};
}

// Steps through the blocks without decompressing any pixels. It accepts only a file with at least
// one image whose trailer is the very last byte.
Check validate_gif(Bytes b) {
    constexpr std::string_view kReason = "GIF block structure is incomplete or invalid";
    const std::size_t len = b.size();
    // 14 bytes are the 13 of the header and screen descriptor plus at least one block byte, which
    // makes the fixed offsets up to 12 readable below.
    if (len < 14 || !has_at(b, 0, "GIF8") || (b[4] != '9' && b[4] != '7') || b[5] != 'a' || le16(b, 6) == 0 ||
        le16(b, 8) == 0) {
        return refuse(kReason);
    }
    auto colour_table = [](std::uint8_t packed) -> std::size_t {
        // The top bit says a table is present and the low three bits give its size: 0x80 means 3 *
        // 2 = 6 bytes, 0x87 means 3 * 256 = 768 bytes.
        return (packed & 0x80) ? 3 * (std::size_t{1} << ((packed & 0x07) + 1)) : 0;
    };
    std::size_t at = 13 + colour_table(b[10]);
    if (at >= len) return refuse(kReason);
    // Data sub-blocks from `at`: false when they run past the end.
    auto skip_sub_blocks = [&](std::size_t& position) {
        for (;;) {
            if (position >= len) return false;
            // Each sub-block is a length byte and that many data bytes, and a zero length ends the
            // run. From position 20, the bytes 03 x y z 00 leave the position at 25, just past the
            // terminator.
            const std::size_t size = b[position];
            if (size == 0) {
                ++position;
                return true;
            }
            position += size + 1;
            if (position > len) return false;
        }
    };
    bool image = false;
    while (at < len) {
        const std::uint8_t block = b[at];
        if (block == 0x21) {
            if (at + 1 >= len) return refuse(kReason);
            // Skips the introducer and the label. The label's value is not looked at, since all
            // extensions share the sub-block layout. If this lands on the end of the file,
            // skip_sub_blocks reports failure.
            at += 2;
            if (!skip_sub_blocks(at)) return refuse(kReason);
        } else if (block == 0x2C) {
            // The image descriptor takes 10 bytes: width at offset 5, height at 7 and the packed
            // flags at 9. The length test has to come before those reads.
            if (len - at < 10 || le16(b, at + 5) == 0 || le16(b, at + 7) == 0) return refuse(kReason);
            at += 10 + colour_table(b[at + 9]);
            // After the optional local colour table comes the minimum code size for the compressed
            // data, accepted from 2 to 12; the data sub-blocks follow it.
            if (at >= len || b[at] < 2 || b[at] > 12) return refuse(kReason);
            ++at;
            if (!skip_sub_blocks(at)) return refuse(kReason);
            image = true;
        } else if (block == 0x3B) {
            // A trailer before any image, or one followed by even a single byte, is refused.
            if (at == len - 1 && image) return {};
            return refuse(kReason);
        } else {
            return refuse(kReason);
        }
        // A block that ends exactly at the end of the file leaves no room for the trailer, so the
        // file is incomplete.
        if (at >= len) return refuse(kReason);
    }
    return refuse(kReason);
}

Check validate_bmp(Bytes b) {
    constexpr std::string_view kReason = "BMP header or declared bounds are invalid";
    const std::size_t len = b.size();
    // The length the header declares must be the real one, so both truncated files and files with
    // appended bytes are refused. The 26-byte minimum covers every field of the short header form
    // read below.
    if (len < 26 || b[0] != 'B' || b[1] != 'M' || le32(b, 2) != len) return refuse(kReason);
    const std::uint64_t pixels = le32(b, 10);
    const std::uint64_t header = le32(b, 14);
    // The pixel data must start after the 14-byte file header and the info header: with a 40-byte
    // info header, at offset 54 or later. The values are held in 64 bits so that header + 14
    // cannot wrap.
    if (pixels >= len || header < 12 || pixels < header + 14) return refuse(kReason);
    if (header == 12) {
        // The 12-byte header form stores width and height as 16-bit values, which moves the plane
        // count to offset 22 instead of 26.
        if (le16(b, 18) == 0 || le16(b, 20) == 0 || le16(b, 22) != 1) return refuse(kReason);
        return {};
    }
    if (header < 40 || len < 30) return refuse(kReason);
    // Both dimensions are signed in this header form. A negative height is legal and means the
    // rows run from top to bottom, so only zero is refused for it, while the width must be
    // positive.
    const auto width = static_cast<std::int32_t>(le32(b, 18));
    const auto height = static_cast<std::int32_t>(le32(b, 22));
    const std::uint16_t bits = le16(b, 28);
    const bool bits_ok = bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (width <= 0 || height == 0 || le16(b, 26) != 1 || !bits_ok) return refuse(kReason);
    return {};
}

// The sample as text in the encoding the sniffer found; UTF-8 (lossy) otherwise.
std::string decode_text(Bytes sample, formats::sniff::SniffKind kind, bool cut) {
    using formats::sniff::SniffKind;
    if (kind == SniffKind::Utf16LeText || kind == SniffKind::Utf16BeText) {
        const bool little = kind == SniffKind::Utf16LeText;
        // A byte order mark is dropped only when it agrees with the detected order, so that it
        // does not become part of the shown text.
        const bool marked = sample.size() >= 2 && ((little && sample[0] == 0xFF && sample[1] == 0xFE) ||
                                                   (!little && sample[0] == 0xFE && sample[1] == 0xFF));
        return text::utf16_lossy(marked ? sample.subspan(2) : sample, little, cut);
    }
    std::string_view raw(reinterpret_cast<const char*>(sample.data()), sample.size());
    if (cut) {
        // Leave out a character whose remaining bytes lie beyond the sample.
        for (std::size_t back = 1; back <= 3 && back <= raw.size(); ++back) {
            const auto lead = static_cast<unsigned char>(raw[raw.size() - back]);
            if ((lead & 0xC0) == 0x80) continue;
            if (lead >= 0xC2 && lead <= 0xF4) {
                const auto decoded = text::decode_at(raw, raw.size() - back);
                // Bytes are dropped only if the broken sequence reaches exactly to the sample's
                // end. A sequence that is broken earlier is damage in the file itself and stays
                // for the lossy conversion to show.
                if (!decoded.valid && raw.size() - back + decoded.length == raw.size()) raw.remove_suffix(back);
            }
            break;
        }
    }
    return text::utf8_lossy(raw);
}

Preview reply(const std::string& path, PreviewKind kind, std::optional<std::string> warning = std::nullopt) {
    // The MIME type, data URL and text stay absent and truncated stays false; callers with content
    // to show fill them in afterwards.
    Preview preview;
    preview.path = path;
    preview.kind = kind;
    preview.warning = std::move(warning);
    return preview;
}

errors::IoError not_regular() {
    return errors::make(errors::IoErrorKind::InvalidInput, "preview source must be a regular file");
}

}  // namespace

std::string_view display_name(SafeImage kind) { return info(kind).name; }
std::string_view media_type(SafeImage kind) { return info(kind).media_type; }

bool extension_matches(SafeImage kind, std::string_view extension) {
    const auto list = info(kind).extensions;
    return std::find(list.begin(), list.end(), extension) != list.end();
}

// Has to hold every extension from the per-format lists above. One missing here would make a file
// without a picture signature get the general "not available" reply instead of the signature
// refusal.
bool is_image_extension(std::string_view e) {
    static constexpr std::string_view kList[] = {"jpg", "jpe", "jpeg", "jfif", "png", "gif",
                                                 "bmp", "dib", "webp", "avif", "avifs"};
    return listed(kList, e);
}

// Admits a file to the text preview when no picture signature was found. "ts" is left out on
// purpose of this list's unconditional path: preview_file decides it from the content.
bool is_safe_text(std::string_view e) {
    static constexpr std::string_view kList[] = {"txt", "md", "json", "yaml", "yml", "csv",
                                                 "tsv", "xml", "log", "rst", "tex"};
    return listed(kList, e);
}

// Like is_document, this only chooses the kind named in the reply; no content is shown on its
// account.
bool is_video(std::string_view e) {
    static constexpr std::string_view kList[] = {"mov", "mp4", "m4v", "mkv", "avi", "mts", "m2ts", "webm", "mpg", "mpeg"};
    return listed(kList, e);
}

bool is_document(std::string_view e) {
    static constexpr std::string_view kList[] = {"doc", "docx", "docm", "xls", "xlsx", "xlsm", "ppt",
                                                 "pptx", "pptm", "pdf", "rtf", "odt", "ods", "odp"};
    return listed(kList, e);
}

std::optional<SafeImage> detect_safe_image(Bytes head) {
    // Two bytes are weak evidence, so this is only a candidate until validate_bmp has checked the
    // header. It comes before the registry lookup and therefore wins over it.
    if (head.size() >= 2 && head[0] == 'B' && head[1] == 'M') return SafeImage::Bmp;
    // Candidates are taken in the registry's order and the first one with a supported id decides;
    // other formats in the list are passed over.
    for (const auto& candidate : formats::matcher::FormatRegistry().identify_prefix(head)) {
        const std::string_view id = candidate.format->id;
        if (id == "png") return SafeImage::Png;
        if (id == "gif") return SafeImage::Gif;
        if (id == "jpeg") return SafeImage::Jpeg;
        if (id == "webp") return SafeImage::Webp;
        if (id == "avif") return SafeImage::Avif;
    }
    return std::nullopt;
}

// Expects the complete file, since both the probes and the local checks compare positions with
// bytes.size(). WebP and AVIF must pass the registry probe and then a container walk here; GIF and
// BMP rely on the walk alone.
std::expected<void, std::string> validate_safe_image(SafeImage kind, Bytes bytes) {
    using formats::probe::BoundaryKind;
    using formats::probe::ProbeVerdict;
    switch (kind) {
        case SafeImage::Jpeg:
        case SafeImage::Png:
            return probe_whole(info(kind).row_id, bytes, ProbeVerdict::Closed, BoundaryKind::ClosedAt);
        case SafeImage::Webp: {
            auto probed = probe_whole("webp", bytes, ProbeVerdict::Closed, BoundaryKind::ClosedAt);
            if (!probed) return probed;
            return validate_webp_container(bytes);
        }
        case SafeImage::Avif: {
            auto probed = probe_whole("avif", bytes, ProbeVerdict::Plausible, BoundaryKind::ValidThrough);
            if (!probed) return probed;
            return validate_avif_boxes(bytes);
        }
        case SafeImage::Gif: return validate_gif(bytes);
        case SafeImage::Bmp: return validate_bmp(bytes);
    }
    return refuse("unknown image kind");
}

// A file that can be read but not shown is a successful reply with a warning; errors are kept for
// paths that cannot be read, are not regular files, or change meanwhile.
errors::IoResult<Preview> preview_file(const std::string& path) {
    struct stat status {};
    // lstat looks at the name itself, so a symbolic link is refused here, and a device or socket
    // is turned away before any open.
    if (::lstat(path.c_str(), &status) != 0) return errors::fail_errno(errno);
    if (!S_ISREG(status.st_mode)) return errors::fail(not_regular());
    // Opened without following a link swapped in since, and without waiting on a FIFO.
    auto opened = files::open_no_follow(path);
    if (!opened) {
        if (opened.error().os_code == ELOOP) return errors::fail(not_regular());
        return errors::fail(std::move(opened.error()));
    }
    // The path may have come to name something else since the lstat, so the type is checked again
    // on the opened object. The size below comes from that object too.
    if (!S_ISREG(opened->status.st_mode)) return errors::fail(not_regular());
    const int fd = opened->fd.get();
    const auto size = static_cast<std::uint64_t>(opened->status.st_size);
    // Only the reply uses this form; the file is opened by its original bytes, which need not be
    // valid UTF-8.
    const std::string shown_path = text::utf8_lossy(path);

    std::string extension;
    // An extension that is not valid UTF-8 stays empty and is treated like a missing one.
    if (auto raw = base::paths::extension(path); raw && text::is_valid_utf8(*raw)) {
        extension = text::ascii_lowercase(*raw);
    }

    std::uint8_t head_buffer[kHeadLimit];
    auto head_read = files::read_at(fd, head_buffer, 0);
    if (!head_read) return errors::fail(std::move(head_read.error()));
    // A file shorter than 64 bytes fills only part of the buffer, so the view ends at the count
    // actually read.
    const auto kind = detect_safe_image(Bytes(head_buffer, *head_read));

    if (!kind) {
        if (is_image_extension(extension)) {
            return reply(shown_path, PreviewKind::Unsupported,
                         "Inline preview refused because the file does not have a supported image signature");
        }
        // "ts" goes on to the sample because the name fits both source text and an MPEG transport
        // stream.
        if (!is_safe_text(extension) && extension != "ts") {
            const PreviewKind shown = is_video(extension)      ? PreviewKind::Video
                                      : is_document(extension) ? PreviewKind::Document
                                                               : PreviewKind::Unsupported;
            return reply(shown_path, shown, "A safe inline preview is not available for this format yet");
        }
        std::vector<std::uint8_t> sample(static_cast<std::size_t>(std::min(size, kTextLimit)));
        auto got = files::read_at(fd, sample, 0);
        if (!got) return errors::fail(std::move(got.error()));
        sample.resize(*got);
        // A file of 300000 bytes gives a sample of 262144 and counts as cut. A read that came back
        // shorter than the measured size counts as cut too.
        const bool cut = sample.size() < size;
        using formats::sniff::HeadEnd;
        const auto sniffed = formats::sniff::sniff_samples(sample, {}, cut ? HeadEnd::Cut : HeadEnd::EndOfFile);
        if (extension == "ts") {
            // The larger sample is matched again here because transport-stream packets are 188
            // bytes long, so the 64-byte head cannot show the sync byte repeating.
            const auto candidates = formats::matcher::FormatRegistry().identify_prefix(sample);
            if (std::any_of(candidates.begin(), candidates.end(), [](const auto& c) { return c.format->id == "mpeg-ts"; })) {
                Preview video = reply(shown_path, PreviewKind::Video,
                                      "MPEG transport-stream content was verified; a safe inline video preview is "
                                      "not available yet");
                video.mime_type = "video/mp2t";
                return video;
            }
            if (!formats::sniff::is_text(sniffed.kind)) {
                return reply(shown_path, PreviewKind::Unsupported,
                             "The ambiguous .ts file does not contain enough bounded text or MPEG transport-stream "
                             "evidence for a safe preview");
            }
        }
        Preview shown = reply(shown_path, PreviewKind::Text);
        shown.mime_type = "text/plain";
        shown.text = decode_text(sample, sniffed.kind, cut);
        shown.truncated = cut;
        if (cut) shown.warning = "Preview is truncated; recovery copies the full file";
        return shown;
    }

    // Decided before the picture is loaded, which bounds the memory used. The reply still names
    // the kind and MIME type but has no data URL; a file of exactly kImageLimit bytes goes on.
    if (size > kImageLimit) {
        Preview large = reply(shown_path, PreviewKind::Image,
                              "Image signature matched, but the file is too large for bounded structural validation "
                              "and inline preview");
        large.mime_type = std::string(media_type(*kind));
        return large;
    }
    // One byte more than measured, so a file that grew since is noticed as well as one that shrank.
    std::vector<std::uint8_t> image(static_cast<std::size_t>(size + 1));
    auto got = files::read_at(fd, image, 0);
    if (!got) return errors::fail(std::move(got.error()));
    if (*got != size) {
        return errors::fail(
            errors::make(errors::IoErrorKind::InvalidData, "preview source changed while it was being inspected"));
    }
    // Removes the spare byte, so that the checks comparing against the exact length see only the
    // file: for 1000 bytes the buffer had 1001.
    image.resize(*got);
    if (auto valid = validate_safe_image(*kind, image); !valid) {
        return reply(shown_path, PreviewKind::Unsupported, "Inline preview refused: " + valid.error());
    }
    Preview shown = reply(shown_path, PreviewKind::Image);
    shown.mime_type = std::string(media_type(*kind));
    // Base64 turns every 3 bytes into 4 characters, so a picture at the 12 MiB limit becomes 16
    // MiB of text.
    shown.data_url = "data:" + std::string(media_type(*kind)) + ";base64," + base::digest::base64_encode(image);
    // The content decides what is shown; a wrong name only adds a warning. A JPEG named photo.png
    // is displayed as image/jpeg with a note about the .png extension.
    if (!extension_matches(*kind, extension)) {
        if (!extension.empty()) {
            shown.warning = "Detected " + std::string(display_name(*kind)) + " content does not match the ." +
                            extension + " filename extension";
        } else {
            shown.warning =
                "Detected " + std::string(display_name(*kind)) + " content, but the filename has no matching image extension";
        }
    }
    return shown;
}

}  // namespace oskavel_core::found_files::preview
