/*
 * Computes SHA-256 through OpenSSL, SipHash by its own rounds, and the hex and Base64 text forms.
 * The tagged hash feeds a tag and then framed fields into one plain hash, so the order of the
 * calls is part of the result. Both hashes take input in pieces of any size, and only the joined
 * bytes count. Finishing SHA-256 resets it, while finishing SipHash leaves its state as it was.
 */
#include "base/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <new>
#include <stdexcept>

namespace oskavel_core::base::digest {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // state_ already owns the State here, so a throw below still frees the context;
    // EVP_MD_CTX_free accepts null.
    state_->ctx = EVP_MD_CTX_new();
    // Without a digest context nothing can be identified; this only fails when memory is exhausted.
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256::~Sha256() = default;
// A moved-from hasher has no state: it may be destroyed or assigned to, but update and finish
// would dereference null.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
    return *this;
}

Sha256& Sha256::update(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
    return *this;
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, out.data(), &length);
    // Starts a new, empty hash, so the same object can be fed again without leftovers of the last
    // input.
    EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
    return out;
}

Sha256Digest sha256(std::string_view bytes) { return Sha256().update(bytes).finish(); }

TaggedSha256::TaggedSha256(std::string_view tag, TagEnd end) {
    sha_.update(tag);
    if (end == TagEnd::WithZeroByte) sha_.update(std::string_view("\0", 1));
}

TaggedSha256& TaggedSha256::u64_le(std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    // The lowest byte goes first on any machine: 258 becomes 02 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    sha_.update(bytes);
    return *this;
}

TaggedSha256& TaggedSha256::length_prefixed(std::string_view field) {
    // The length keeps neighbouring fields apart: "ab","c" and "a","bc" join to the same bytes but
    // hash differently.
    u64_le(field.size());
    sha_.update(field);
    return *this;
}

TaggedSha256& TaggedSha256::zero_terminated(std::string_view field) {
    sha_.update(field);
    // The zero byte marks the end only if the field holds none itself; fields that may hold one
    // need the length prefix.
    sha_.update(std::string_view("\0", 1));
    return *this;
}

TaggedSha256& TaggedSha256::raw(std::string_view bytes) {
    sha_.update(bytes);
    return *this;
}

TaggedSha256& TaggedSha256::raw(std::span<const std::uint8_t> bytes) {
    sha_.update(bytes);
    return *this;
}

// The reset that comes with finishing does not feed the tag again, so each tagged hash is built
// for one result.
Sha256Digest TaggedSha256::finish() { return sha_.finish(); }
std::string TaggedSha256::finish_hex() { return hex_lower(finish()); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// Checks characters only: empty text passes, and a caller that needs a fixed length checks it
// separately.
bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // volatile makes the compiler carry out each step, so it cannot stop the loop at the first
    // difference.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int compression_rounds, int finalization_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(compression_rounds),
      d_rounds_(finalization_rounds) {}

void SipHasher::rounds(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3, int n) const {
    for (int i = 0; i < n; ++i) {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    }
}

void SipHasher::compress(std::uint64_t m) {
    v3_ ^= m;
    rounds(v0_, v1_, v2_, v3_, c_rounds_);
    v0_ ^= m;
}

SipHasher& SipHasher::write(std::span<const std::uint8_t> bytes) {
    total_length_ += bytes.size();
    for (std::uint8_t b : bytes) {
        // Bytes fill the word from its low end; at eight it is compressed and emptied, so at most
        // seven wait between calls.
        tail_ |= static_cast<std::uint64_t>(b) << (8 * tail_length_);
        if (++tail_length_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_length_ = 0;
        }
    }
    return *this;
}

SipHasher& SipHasher::write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

SipHasher& SipHasher::write_u64_le(std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return write(bytes);
}

std::uint64_t SipHasher::finish() const {
    // Works on copies, so more bytes can be written after a result is taken.
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // The waiting bytes use at most the low 56 bits, which leaves the top byte for the length
    // modulo 256. After 10 bytes, one word is compressed, two bytes wait and the top byte is 10.
    const std::uint64_t last = ((total_length_ & 0xFF) << 56) | tail_;
    v3 ^= last;
    rounds(v0, v1, v2, v3, c_rounds_);
    v0 ^= last;
    v2 ^= 0xFF;
    rounds(v0, v1, v2, v3, d_rounds_);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // Each started group of three bytes gives four characters: 4 bytes give 4 * (6 / 3) = 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length; feed large inputs in whole 3-byte groups.
    constexpr std::size_t chunk = 3 * (1u << 20);
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        // Whole groups keep padding out of all but the last chunk. Each call also writes a zero
        // byte after its output, which the next chunk overwrites or which lands on the string's
        // own terminator.
        written += static_cast<std::size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(out.data() + written), bytes.data() + at, static_cast<int>(n)));
    }
    out.resize(written);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace oskavel_core::base::digest
