// Digests and identifiers: tagged SHA-256 over framed fields, lowercase hex, constant-time
// comparison, SipHash with a chosen number of rounds, and Base64.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace oskavel_core::base::digest {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    Sha256& update(std::span<const std::uint8_t> bytes);
    Sha256& update(std::string_view bytes);
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view bytes);

enum class TagEnd { WithZeroByte, WithoutZeroByte };

// A SHA-256 over a versioned domain tag followed by fields. Variable fields are framed either by a
// 64-bit little-endian length before them or by a zero byte after them, as each identifier's
// stored format fixes; mixing the framings is the caller's choice.
class TaggedSha256 {
public:
    TaggedSha256(std::string_view tag, TagEnd end);

    TaggedSha256& length_prefixed(std::string_view field);
    TaggedSha256& zero_terminated(std::string_view field);
    TaggedSha256& u64_le(std::uint64_t value);
    TaggedSha256& raw(std::string_view bytes);
    TaggedSha256& raw(std::span<const std::uint8_t> bytes);

    Sha256Digest finish();
    std::string finish_hex();

private:
    Sha256 sha_;
};

std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(const Sha256Digest& d) { return hex_lower(std::span<const std::uint8_t>(d)); }
bool is_lower_hex(std::string_view text);

// Compares without an early exit, so the time taken does not tell where two tokens differ; only
// the lengths (which are public) decide early.
bool constant_time_equal(std::string_view a, std::string_view b);

// SipHash with `compression_rounds` and `finalization_rounds` (2-4 is the standard, 1-3 the
// faster variant), fed as a byte stream.
class SipHasher {
public:
    SipHasher(std::uint64_t k0, std::uint64_t k1, int compression_rounds, int finalization_rounds);

    SipHasher& write(std::span<const std::uint8_t> bytes);
    SipHasher& write(std::string_view bytes);
    SipHasher& write_u64_le(std::uint64_t value);
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t m);
    void rounds(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3, int n) const;

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    std::size_t tail_length_ = 0;
    std::uint64_t total_length_ = 0;
    int c_rounds_, d_rounds_;
};

// Standard Base64 with padding and no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

}  // namespace oskavel_core::base::digest
