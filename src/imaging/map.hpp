// The extent map of one imaging run: which byte ranges of the source are pending, recovered or
// unreadable, bound to the source, the image and the run's fixed options. The engine updates it
// range by range many times per second on a damaged disk, so an update costs O(log n) at any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace oskavel_core::imaging {

inline constexpr std::uint32_t kMapFormatVersion = 1;
inline constexpr std::size_t kMaxExtents = 1'000'000;
inline constexpr std::size_t kMaxTextBytes = 1024;
inline constexpr std::uint64_t kMaxBlockSize = 67'108'864;
inline constexpr std::uint64_t kMinBlockSize = 512;
inline constexpr std::uint8_t kMaxRetryPasses = 16;
// The interval is not stored with a map; validating a stored map checks its options with this one.
inline constexpr std::uint64_t kDefaultCheckpointInterval = 268'435'456;

struct AcquisitionMapError {
    enum class Kind { Io, Json, Encode, Invalid, UnsupportedVersion };

    Kind kind = Kind::Invalid;
    base::errors::IoError io;  // Io
    std::string text;          // Json, Encode, Invalid
    std::uint32_t version = 0;  // UnsupportedVersion

    static AcquisitionMapError from_io(base::errors::IoError error);
    static AcquisitionMapError json(std::string description);
    static AcquisitionMapError encode(std::string description);
    static AcquisitionMapError invalid(std::string text);
    static AcquisitionMapError unsupported_version(std::uint32_t version);

    std::string to_string() const;
    bool operator==(const AcquisitionMapError&) const = default;
};

template <typename T>
using MapResult = std::expected<T, AcquisitionMapError>;

inline std::unexpected<AcquisitionMapError> invalid_map(std::string text) {
    return std::unexpected(AcquisitionMapError::invalid(std::move(text)));
}
inline std::unexpected<AcquisitionMapError> map_io_failure(base::errors::IoError error) {
    return std::unexpected(AcquisitionMapError::from_io(std::move(error)));
}

struct AcquisitionSourceIdentity {
    std::string media_id;
    std::uint64_t capacity_bytes = 0;
    std::uint32_t logical_sector_size = 0;
    std::string fingerprint;

    MapResult<void> validate() const;
    bool operator==(const AcquisitionSourceIdentity&) const = default;
};

struct AcquisitionDestinationIdentity {
    std::string artifact_id;
    std::uint64_t expected_size_bytes = 0;

    MapResult<void> validate() const;
    bool operator==(const AcquisitionDestinationIdentity&) const = default;
};

struct AcquisitionOptions {
    std::uint64_t block_size = 1'048'576;
    std::uint64_t minimum_retry_size = 4'096;
    std::uint64_t checkpoint_interval_bytes = kDefaultCheckpointInterval;
    std::uint8_t retry_passes = 3;

    MapResult<void> validate(const AcquisitionSourceIdentity& source) const;
};

struct AcquisitionProgress {
    std::uint64_t capacity_bytes = 0;
    std::uint64_t recovered_bytes = 0;
    std::uint64_t unreadable_bytes = 0;
    std::uint64_t pending_bytes = 0;
    std::uint8_t pass = 0;
    bool operator==(const AcquisitionProgress&) const = default;
};

struct AcquisitionExtentState {
    enum class Kind : std::uint8_t { Pending, Recovered, Unreadable };

    Kind kind = Kind::Pending;
    std::uint16_t attempts = 0;  // failed reads; meaningful for Unreadable only

    static constexpr AcquisitionExtentState pending() { return {Kind::Pending, 0}; }
    static constexpr AcquisitionExtentState recovered() { return {Kind::Recovered, 0}; }
    static constexpr AcquisitionExtentState unreadable(std::uint16_t attempts) { return {Kind::Unreadable, attempts}; }

    constexpr bool operator==(const AcquisitionExtentState& other) const {
        return kind == other.kind && (kind != Kind::Unreadable || attempts == other.attempts);
    }
};

struct AcquisitionExtent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    AcquisitionExtentState state;

    MapResult<std::uint64_t> end() const;  // offset + length, refusing an overflow
    bool operator==(const AcquisitionExtent&) const = default;
};

// The map's extents in list order. A balanced tree (a treap ordered by position, its nodes kept in
// one vector so a copy stays a plain copy): the offset searches and the replacement of a few
// neighbouring extents cost O(log n), the count O(1). The order is the order the extents were
// given in, valid or not, so validation judges exactly the list that was read.
class ExtentList {
public:
    ExtentList() = default;
    ExtentList(std::initializer_list<AcquisitionExtent> extents);
    explicit ExtentList(const std::vector<AcquisitionExtent>& extents);
    ExtentList(const ExtentList&) = default;
    ExtentList& operator=(const ExtentList&) = default;
    // A list moved from is empty.
    ExtentList(ExtentList&& other) noexcept { *this = std::move(other); }
    ExtentList& operator=(ExtentList&& other) noexcept {
        if (this == &other) return *this;
        nodes_ = std::move(other.nodes_);
        free_ = std::move(other.free_);
        root_ = std::exchange(other.root_, kNil);
        seed_ = other.seed_;
        other.nodes_.clear();
        other.free_.clear();
        return *this;
    }

    std::size_t size() const { return root_ == kNil ? 0 : nodes_[root_].size; }
    bool empty() const { return root_ == kNil; }
    void clear();
    void push_back(const AcquisitionExtent& extent);
    const AcquisitionExtent& operator[](std::size_t index) const;
    const AcquisitionExtent& back() const { return (*this)[size() - 1]; }
    std::vector<AcquisitionExtent> to_vector() const;

    // The index of the first extent whose end (an overflowing end counting as the largest value)
    // is above `offset`, and the number of extents whose offset is below `end`: the binary searches
    // of an ordered list.
    std::size_t first_ending_after(std::uint64_t offset) const;
    std::size_t count_starting_before(std::uint64_t end) const;
    // Replaces the extents [first, last) by `replacement`.
    void replace(std::size_t first, std::size_t last, const std::vector<AcquisitionExtent>& replacement);

    // Builds a long list in one pass: extents appended in order, linked into a balanced tree at
    // the end, without a second copy of the list.
    class Builder;

    class const_iterator {
    public:
        using value_type = AcquisitionExtent;
        using difference_type = std::ptrdiff_t;
        using reference = const AcquisitionExtent&;
        using pointer = const AcquisitionExtent*;
        using iterator_category = std::forward_iterator_tag;

        const_iterator() = default;
        reference operator*() const;
        pointer operator->() const { return &**this; }
        const_iterator& operator++();
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const { return path_ == other.path_; }

    private:
        friend class ExtentList;
        const ExtentList* list_ = nullptr;
        std::vector<std::uint32_t> path_;  // the nodes whose left subtree is being walked, current last
        void descend_left(std::uint32_t node);
    };
    const_iterator begin() const;
    const_iterator end() const;
    const_iterator at(std::size_t index) const;  // in O(log n)

    bool operator==(const ExtentList& other) const;

private:
    static constexpr std::uint32_t kNil = 0xFFFFFFFF;
    struct Node {
        AcquisitionExtent extent;
        std::uint32_t left = kNil;
        std::uint32_t right = kNil;
        std::uint32_t size = 1;
        std::uint32_t priority = 0;
    };

    std::uint32_t make(const AcquisitionExtent& extent);
    std::uint32_t link(std::size_t first, std::size_t last, std::uint32_t depth);
    void update(std::uint32_t node);
    std::uint32_t merge(std::uint32_t a, std::uint32_t b);
    void split(std::uint32_t node, std::size_t count, std::uint32_t& left, std::uint32_t& right);
    void release(std::uint32_t node);
    std::uint32_t next_priority();

    std::vector<Node> nodes_;
    std::vector<std::uint32_t> free_;
    std::uint32_t root_ = kNil;
    std::uint64_t seed_ = 0x9E3779B97F4A7C15ull;
};

class ExtentList::Builder {
public:
    void reserve(std::size_t count) { list_.nodes_.reserve(count); }
    void push_back(const AcquisitionExtent& extent);
    std::size_t size() const { return list_.nodes_.size(); }
    ExtentList finish() &&;

private:
    ExtentList list_;
};

// Appends to a list being rebuilt, merging into the last extent where the states are equal and the
// extents touch; an empty extent is left out.
MapResult<void> push_coalesced(std::vector<AcquisitionExtent>& list, const AcquisitionExtent& extent);

struct AcquisitionRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint16_t attempts = 0;
    bool operator==(const AcquisitionRange&) const = default;
};

struct AcquisitionMap {
    std::uint32_t format_version = kMapFormatVersion;
    std::uint64_t generation = 0;
    AcquisitionSourceIdentity source;
    AcquisitionDestinationIdentity destination;
    std::uint64_t block_size = 0;
    std::uint64_t minimum_retry_size = 0;
    std::uint8_t configured_retry_passes = 0;
    std::uint8_t completed_retry_passes = 0;
    ExtentList extents;

    static MapResult<AcquisitionMap> create(AcquisitionSourceIdentity source, AcquisitionDestinationIdentity destination,
                                            const AcquisitionOptions& options);

    MapResult<void> validate() const;
    MapResult<void> set_state_with_progress(std::uint64_t offset, std::uint64_t length, AcquisitionExtentState state,
                                            AcquisitionProgress& progress);
    // The unreadable ranges with their attempts, or the pending ones with attempts 0, in map order.
    std::vector<AcquisitionRange> ranges_with_state(bool unreadable) const;

    bool operator==(const AcquisitionMap&) const = default;
};

}  // namespace oskavel_core::imaging
