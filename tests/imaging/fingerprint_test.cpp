// Source fingerprints, checked against byte streams assembled here field by field and hashed with
// plain SHA-256, so that a framing mistake in the fingerprint cannot hide in a shared helper.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "domain/imaging/imaging.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace acq = oskavel_desktop::imaging;
namespace digest = oskavel_core::base::digest;
namespace errors = oskavel_core::base::errors;

const std::string kMedia(32 * 2, 'a');

// Shifting from the low end puts the least significant byte first whatever the host's byte order:
// 65,536 becomes 00 00 01 00 00 00 00 00.
std::string le64(std::uint64_t value) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

// The length prefix keeps neighbouring fields apart: "ab" then "c" hashes differently from "a"
// then "bc". An empty field still adds its eight zero bytes.
std::string framed(std::string_view field) { return le64(field.size()) + std::string(field); }

// The term i * 7 alone repeats after 256 bytes, so the 512-byte block number is added: byte 0 is 0
// and byte 512 is 1. The whole pattern repeats after 131,072 bytes, which leaves the windows at 0,
// 491,520 and 983,040 with different content, and a window read from the wrong one of these places
// changes the digest.
std::string pattern(std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + (i >> 9)) & 0xFF);
    return bytes;
}

// A window as the stream records it: its bytes, or the failure code.
struct Window {
    std::uint64_t offset;
    std::uint64_t length;
    int code;  // -1: read whole
};

std::string assembled(std::string_view scope, std::string_view media, std::uint64_t capacity, const std::string& bytes,
                      const std::vector<Window>& windows) {
    // The zero byte is part of the hashed stream. It is appended as a character because a literal
    // converted to std::string would stop in front of it.
    std::string stream = std::string("Oskavel acquisition source v1") + '\0';
    stream += framed(scope) + framed(media) + le64(capacity);
    for (const Window& w : windows) {
        stream += le64(w.offset) + le64(w.length);
        // Marker 1 is followed by the raw bytes without a further length, since the window's
        // length is already in the stream.
        if (w.code < 0) {
            stream += '\x01';
            stream += bytes.substr(w.offset, w.length);
        } else {
            // A failed window still keeps its offset and length, then adds marker 0 and one code
            // byte, so 0xFF ends it as 00 FF.
            stream += '\0';
            stream += static_cast<char>(w.code);
        }
    }
    return digest::hex_lower(digest::sha256(stream));
}

// A source over `bytes` whose reads at chosen offsets fail, counting every call.
struct FakeSource {
    std::string bytes;
    std::map<std::uint64_t, int> failing;  // offset → errno, or 0 for a read that returns nothing
    // Upper limit for a single read; the default leaves the buffer and the end of `bytes` as the
    // limits.
    std::size_t max_chunk = SIZE_MAX;
    std::vector<std::uint64_t> calls;

    // The returned reader points back at this object, so the source must outlive it, and changes
    // to `failing` or `max_chunk` still take effect after the reader is made.
    acq::SampleRead reader() {
        return [this](std::uint64_t offset, std::span<std::uint8_t> buffer) -> errors::IoResult<std::size_t> {
            // Recorded before the failure lookup, so failed and empty reads show up in `calls`
            // too.
            calls.push_back(offset);
            // A failure is tied to the exact start of a read; one that starts earlier and runs
            // across the offset succeeds.
            if (auto f = failing.find(offset); f != failing.end()) {
                if (f->second == 0) return std::size_t{0};
                return errors::fail_errno(f->second);
            }
            // The offset must not lie beyond the end, or the unsigned subtraction wraps around. At
            // the end itself the count is 0.
            const std::size_t n = std::min({buffer.size(), max_chunk, bytes.size() - offset});
            std::copy_n(bytes.data() + offset, n, buffer.data());
            return n;
        };
    }
};

// The expected offsets fit a first, a middle and a last window of 65,536 bytes, with starts
// rounded down to 512. For 102,400 the last start is 102,400 - 65,536 = 36,864 and the middle one
// is half of that, 18,432. For 66,048 the middle start of 256 rounds down to 0 and merges with the
// first, leaving two.
TEST(SourceFingerprint, SamplesUpToThreeAlignedWindows) {
    struct Case {
        std::uint64_t capacity;
        std::vector<std::uint64_t> offsets;
    };
    const Case cases[] = {
        {4'096, {0}},
        {65'536, {0}},
        {65'536 + 512, {0, 512}},
        {102'400, {0, 18'432, 36'864}},
        {1'048'576, {0, 491'520, 983'040}},
        {1'000'000'000'000, {0, 499'999'967'232, 999'999'934'464}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(acq::fingerprint_window_offsets(c.capacity), c.offsets) << c.capacity;
    }
    // At this size the windows overlap, and each is still hashed in full. The source returns whole
    // windows, so one call per offset is expected.
    FakeSource source{pattern(102'400)};
    const auto fingerprint = acq::source_fingerprint(source.reader(), "physical_device", kMedia, 102'400);
    EXPECT_EQ(source.calls, (std::vector<std::uint64_t>{0, 18'432, 36'864}));
    EXPECT_EQ(fingerprint, assembled("physical_device", kMedia, 102'400, source.bytes,
                                     {{0, 65'536, -1}, {18'432, 65'536, -1}, {36'864, 65'536, -1}}));
}

TEST(SourceFingerprint, GoldenDigestOfAFixedPatternThroughADescriptor) {
    oskavel_tests::TempDir dir;
    const std::string bytes = pattern(1'048'576);
    const std::string path = dir.write("source.bin", bytes);
    std::string media;
    for (int i = 0; i < 32; ++i) media += "a1";
    const int again = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    const std::string golden = acq::source_fingerprint(again, "physical_device", media, 1'048'576);
    ::close(again);
    // The fixed digest catches a change made to the fingerprint and to `assembled` alike, which
    // comparing the two would miss.
    EXPECT_EQ(golden, "4cc4b43563ef3ea863f4a023e642c639cd381fe7d1819087364e4de5a724c534");
    EXPECT_EQ(golden, assembled("physical_device", media, 1'048'576, bytes,
                                {{0, 65'536, -1}, {491'520, 65'536, -1}, {983'040, 65'536, -1}}));

    // Short reads are continued: the digest does not depend on how the reads were cut.
    FakeSource trickle{bytes};
    // 1,000 does not divide 65,536, so a window needs at least 66 reads, the last one shorter than
    // the rest.
    trickle.max_chunk = 1'000;
    EXPECT_EQ(acq::source_fingerprint(trickle.reader(), "physical_device", media, 1'048'576), golden);
}

TEST(SourceFingerprint, FailedWindowsRecordTheirCodeAndTheNextWindowFollows) {
    struct Case {
        int error;  // 0: the read returns nothing
        int code;
    };
    // EACCES and EPERM share one code, an empty read has its own, and the last three errors all
    // fall under 0xFF.
    const Case cases[] = {
        {ENOENT, 0x01}, {EACCES, 0x02}, {EPERM, 0x02}, {ENOTCONN, 0x03}, {0, 0x04},
        {ETIMEDOUT, 0x05}, {EIO, 0xFF}, {ENXIO, 0xFF}, {EINTR, 0xFF},
    };
    for (const Case& c : cases) {
        FakeSource source{pattern(102'400)};
        // Failing the middle window leaves a good one on each side, which shows that the stream
        // neither stops at the failure nor loses its order.
        source.failing[18'432] = c.error;
        const auto fingerprint = acq::source_fingerprint(source.reader(), "logical_volume", kMedia, 102'400);
        EXPECT_EQ(fingerprint, assembled("logical_volume", kMedia, 102'400, source.bytes,
                                         {{0, 65'536, -1}, {18'432, 65'536, c.code}, {36'864, 65'536, -1}}))
            << c.error;
        // One read per window: an interrupted read is recorded, not repeated.
        EXPECT_EQ(source.calls, (std::vector<std::uint64_t>{0, 18'432, 36'864})) << c.error;
    }

    // Good bytes before the failure are not hashed.
    FakeSource partial{pattern(4'096)};
    // The first read delivers bytes 0 to 511 and the next one, at 512, fails. The window is then
    // recorded with its full length of 4,096 and code 0xFF.
    partial.max_chunk = 512;
    partial.failing[512] = EIO;
    EXPECT_EQ(acq::source_fingerprint(partial.reader(), "physical_device", kMedia, 4'096),
              assembled("physical_device", kMedia, 4'096, partial.bytes, {{0, 4'096, 0xFF}}));
}

TEST(BoundSourceFingerprint, FramesTheUuidAndNeverReadsTheSource) {
    const std::string media(64, 'c');
    // The expected stream has its own opening text and puts the framed uuid before the capacity.
    // No descriptor or reader is passed to the function under test, so the digest rests on these
    // values alone.
    const auto expected = [&](std::string_view scope, std::string_view uuid, std::uint64_t capacity) {
        const std::string stream = std::string("Oskavel privileged acquisition binding v1") + '\0' + framed(scope) +
                                   framed(media) + framed(uuid) + le64(capacity);
        return digest::hex_lower(digest::sha256(stream));
    };
    // A missing uuid hashes like an empty field, that is, as a zero length and not as a field left
    // out.
    EXPECT_EQ(acq::bound_source_fingerprint("physical_device", media, 1 << 20, std::nullopt),
              expected("physical_device", "", 1 << 20));
    const std::string uuid = "0b5e7c1a-2f3d-4e5f-8a9b-0c1d2e3f4a5b";
    EXPECT_EQ(acq::bound_source_fingerprint("logical_volume", media, 1 << 20, uuid),
              expected("logical_volume", uuid, 1 << 20));
    EXPECT_NE(acq::bound_source_fingerprint("logical_volume", media, 1 << 20, uuid),
              acq::bound_source_fingerprint("logical_volume", media, 1 << 20, std::nullopt));
    std::string a1;
    for (int i = 0; i < 32; ++i) a1 += "a1";
    EXPECT_EQ(acq::bound_source_fingerprint("physical_device", a1, 1'048'576, std::nullopt),
              "1b44cbb1367911c03cfbdd476e6e122ab1ff4409846482dc3b868f9084a714b3");
}

}  // namespace
