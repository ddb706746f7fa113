#include "base/digest.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

namespace digest = oskavel_core::base::digest;

namespace {

TEST(Sha256, KnownDigestsAndFraming) {
    EXPECT_EQ(digest::hex_lower(digest::sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest::hex_lower(digest::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A tagged digest is the plain digest of the framed bytes.
    const std::string framed = std::string("tag v1\0", 7) + std::string("\x03\0\0\0\0\0\0\0", 8) + "abc" +
                               std::string("xy\0", 3);
    EXPECT_EQ(digest::TaggedSha256("tag v1", digest::TagEnd::WithZeroByte)
                  .length_prefixed("abc")
                  .zero_terminated("xy")
                  .finish_hex(),
              digest::hex_lower(digest::sha256(framed)));
    // The tag's terminating zero byte and the framing both change the digest.
    EXPECT_NE(digest::TaggedSha256("t", digest::TagEnd::WithZeroByte).finish(),
              digest::TaggedSha256("t", digest::TagEnd::WithoutZeroByte).finish());
    EXPECT_NE(digest::TaggedSha256("t", digest::TagEnd::WithoutZeroByte).length_prefixed("ab").length_prefixed("c").finish(),
              digest::TaggedSha256("t", digest::TagEnd::WithoutZeroByte).length_prefixed("a").length_prefixed("bc").finish());
}

TEST(Hex, LowercaseAndChecks) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(digest::hex_lower(bytes), "000fa0ff");
    EXPECT_TRUE(digest::is_lower_hex("0123456789abcdef"));
    EXPECT_FALSE(digest::is_lower_hex("ABCDEF"));
    EXPECT_FALSE(digest::is_lower_hex("g"));
}

TEST(ConstantTimeEqual, ComparesWholeValues) {
    EXPECT_TRUE(digest::constant_time_equal("abc", "abc"));
    EXPECT_FALSE(digest::constant_time_equal("abc", "abd"));
    EXPECT_FALSE(digest::constant_time_equal("xbc", "abc"));
    EXPECT_FALSE(digest::constant_time_equal("abc", "abcd"));
    EXPECT_TRUE(digest::constant_time_equal("", ""));
}

std::uint64_t siphash24_reference(std::size_t length) {
    std::vector<std::uint8_t> message(length);
    for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i);
    // Key bytes 00..0f, read little-endian.
    return digest::SipHasher(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4).write(message).finish();
}

TEST(SipHash, MatchesReferenceVectors24) {
    const std::pair<std::size_t, std::uint64_t> vectors[] = {
        {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
        {3, 0x85676696d7fb7e2dULL}, {15, 0xa129ca6149be45e5ULL},
    };
    for (const auto& [length, expected] : vectors) EXPECT_EQ(siphash24_reference(length), expected) << length;
}

TEST(SipHash, StreamingEqualsOneShot) {
    std::string data(100, 'x');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    const auto whole = digest::SipHasher(1, 2, 1, 3).write(data).finish();
    digest::SipHasher pieces(1, 2, 1, 3);
    pieces.write(std::string_view(data).substr(0, 3)).write(std::string_view(data).substr(3, 50)).write(std::string_view(data).substr(53));
    EXPECT_EQ(pieces.finish(), whole);
}

TEST(SipHash, OneThreeGivesTheFoundFileIdentifier) {
    // The found-file identifier stream: path components without separators, a running length
    // value, the size, and the optional time with its presence word.
    digest::SipHasher h(0, 0, 1, 3);
    std::uint64_t c = 0;
    for (std::string_view part : {"photos", "a.jpg"}) {
        h.write(part);
        c = std::rotr(c + part.size(), 2);
    }
    h.write_u64_le(c).write_u64_le(1234).write_u64_le(1).write_u64_le(1700000000000ULL);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.finish()));
    EXPECT_EQ(std::string("file-") + hex, "file-0c9671e98158f219");
}

TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(digest::base64_encode(in), out);
    const std::string big(100000, '\xff');
    const auto encoded = digest::base64_encode(big);
    EXPECT_EQ(encoded.size(), 4 * ((big.size() + 2) / 3));
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

}  // namespace
