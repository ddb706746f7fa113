#include "imaging/map.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/text.hpp"

namespace oskavel_core::imaging {

namespace {

bool power_of_two(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// 1 to 1,024 bytes of valid UTF-8 without a C0 or C1 control character. Decoded first: "ā" is
// C4 81, whose second byte is no control character.
bool acceptable_text(std::string_view text) {
    if (text.empty() || text.size() > kMaxTextBytes) return false;
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = base::text::decode_at(text, i);
        if (!decoded.valid) return false;
        const char32_t c = decoded.code_point;
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
        i += decoded.length;
    }
    return true;
}

MapResult<void> check_text(std::string_view text, std::string_view label) {
    if (acceptable_text(text)) return {};
    return invalid_map(std::string(label) + " is empty, too long, or contains control characters");
}

// An end that overflows counts as the largest value in the offset searches.
std::uint64_t saturating_end(const AcquisitionExtent& extent) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return extent.length > max - extent.offset ? max : extent.offset + extent.length;
}

std::uint64_t& counter_of(AcquisitionProgress& progress, const AcquisitionExtentState& state) {
    switch (state.kind) {
        case AcquisitionExtentState::Kind::Pending: return progress.pending_bytes;
        case AcquisitionExtentState::Kind::Recovered: return progress.recovered_bytes;
        case AcquisitionExtentState::Kind::Unreadable: break;
    }
    return progress.unreadable_bytes;
}

struct Move {
    AcquisitionExtentState from;
    AcquisitionExtentState to;
    std::uint64_t length;
};

MapResult<void> move_progress_bytes(AcquisitionProgress& progress, const Move& move) {
    std::uint64_t& from = counter_of(progress, move.from);
    if (from < move.length) return invalid_map("incremental acquisition progress underflowed");
    from -= move.length;
    std::uint64_t& to = counter_of(progress, move.to);
    if (to > std::numeric_limits<std::uint64_t>::max() - move.length) {
        return invalid_map("incremental acquisition progress overflowed");
    }
    to += move.length;
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors

namespace {
AcquisitionMapError error_of(AcquisitionMapError::Kind kind, std::string text) {
    AcquisitionMapError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}
}  // namespace

AcquisitionMapError AcquisitionMapError::from_io(base::errors::IoError error) {
    AcquisitionMapError e = error_of(Kind::Io, {});
    e.io = std::move(error);
    return e;
}
AcquisitionMapError AcquisitionMapError::json(std::string text) { return error_of(Kind::Json, std::move(text)); }
AcquisitionMapError AcquisitionMapError::encode(std::string text) { return error_of(Kind::Encode, std::move(text)); }
AcquisitionMapError AcquisitionMapError::invalid(std::string text) { return error_of(Kind::Invalid, std::move(text)); }
AcquisitionMapError AcquisitionMapError::unsupported_version(std::uint32_t version) {
    AcquisitionMapError e = error_of(Kind::UnsupportedVersion, {});
    e.version = version;
    return e;
}

std::string AcquisitionMapError::to_string() const {
    switch (kind) {
        case Kind::Io: return "acquisition map I/O failed: " + io.text();
        case Kind::Json: return "acquisition map is not valid JSON: " + text;
        case Kind::Encode: return "could not encode acquisition map: " + text;
        case Kind::Invalid: return "acquisition map is invalid: " + text;
        case Kind::UnsupportedVersion:
            return "acquisition map version " + std::to_string(version) + " is unsupported";
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Identities and options

MapResult<void> AcquisitionSourceIdentity::validate() const {
    if (auto ok = check_text(media_id, "source media ID"); !ok) return ok;
    if (auto ok = check_text(fingerprint, "source fingerprint"); !ok) return ok;
    if (capacity_bytes == 0) return invalid_map("source capacity must be greater than zero");
    if (!power_of_two(logical_sector_size) || logical_sector_size > kMaxBlockSize) {
        return invalid_map("source logical sector size is invalid");
    }
    return {};
}

MapResult<void> AcquisitionDestinationIdentity::validate() const {
    if (auto ok = check_text(artifact_id, "destination artifact ID"); !ok) return ok;
    if (expected_size_bytes == 0) return invalid_map("destination expected size must be greater than zero");
    return {};
}

MapResult<void> AcquisitionOptions::validate(const AcquisitionSourceIdentity& source) const {
    if (auto ok = source.validate(); !ok) return ok;
    const std::uint64_t sector = source.logical_sector_size;
    if (!power_of_two(block_size) || block_size < kMinBlockSize || block_size > kMaxBlockSize ||
        block_size % sector != 0) {
        return invalid_map("acquisition block size must be a sector-aligned power of two between 512 bytes and 64 MiB");
    }
    if (!power_of_two(minimum_retry_size) || minimum_retry_size < sector || minimum_retry_size > block_size ||
        minimum_retry_size % sector != 0) {
        return invalid_map(
            "minimum retry size must be a sector-aligned power of two no larger than the acquisition block size");
    }
    if (checkpoint_interval_bytes == 0) return invalid_map("checkpoint interval must be greater than zero");
    if (retry_passes > kMaxRetryPasses) return invalid_map("retry pass count exceeds the safety limit");
    return {};
}

// ---------------------------------------------------------------------------------------------
// Extents

MapResult<std::uint64_t> AcquisitionExtent::end() const {
    if (length > std::numeric_limits<std::uint64_t>::max() - offset) return invalid_map("acquisition extent overflows u64");
    return offset + length;
}

MapResult<void> push_coalesced(std::vector<AcquisitionExtent>& list, const AcquisitionExtent& extent) {
    if (extent.length == 0) return {};
    if (!list.empty()) {
        AcquisitionExtent& last = list.back();
        if (last.state == extent.state) {
            auto last_end = last.end();
            if (!last_end) return std::unexpected(std::move(last_end.error()));
            if (*last_end == extent.offset) {
                if (last.length > std::numeric_limits<std::uint64_t>::max() - extent.length) {
                    return invalid_map("coalesced extent overflows u64");
                }
                last.length += extent.length;
                return {};
            }
        }
    }
    list.push_back(extent);
    return {};
}

// ---------------------------------------------------------------------------------------------
// ExtentList

ExtentList::ExtentList(std::initializer_list<AcquisitionExtent> extents)
    : ExtentList(std::vector<AcquisitionExtent>(extents)) {}

ExtentList::ExtentList(const std::vector<AcquisitionExtent>& extents) {
    Builder builder;
    builder.reserve(extents.size());
    for (const AcquisitionExtent& extent : extents) builder.push_back(extent);
    *this = std::move(builder).finish();
}

void ExtentList::clear() {
    nodes_.clear();
    free_.clear();
    root_ = kNil;
}

std::uint32_t ExtentList::next_priority() {
    // xorshift64*: the priorities only need to look random to keep the tree balanced.
    seed_ ^= seed_ >> 12;
    seed_ ^= seed_ << 25;
    seed_ ^= seed_ >> 27;
    return static_cast<std::uint32_t>((seed_ * 0x2545F4914F6CDD1Dull) >> 32);
}

std::uint32_t ExtentList::make(const AcquisitionExtent& extent) {
    Node node;
    node.extent = extent;
    node.priority = next_priority();
    if (!free_.empty()) {
        const std::uint32_t index = free_.back();
        free_.pop_back();
        nodes_[index] = node;
        return index;
    }
    nodes_.push_back(node);
    return static_cast<std::uint32_t>(nodes_.size() - 1);
}

void ExtentList::update(std::uint32_t node) {
    Node& n = nodes_[node];
    n.size = 1 + (n.left == kNil ? 0 : nodes_[n.left].size) + (n.right == kNil ? 0 : nodes_[n.right].size);
}

void ExtentList::Builder::push_back(const AcquisitionExtent& extent) {
    Node node;
    node.extent = extent;
    list_.nodes_.push_back(node);
}

ExtentList ExtentList::Builder::finish() && {
    list_.root_ = list_.link(0, list_.nodes_.size(), 0);
    return std::move(list_);
}

// Links the nodes [first, last), still in list order, into a balanced tree, in O(n): each level
// gets a priority band above the levels below it, with random low bits, so later merges keep the
// heap order.
std::uint32_t ExtentList::link(std::size_t first, std::size_t last, std::uint32_t depth) {
    if (first >= last) return kNil;
    const std::size_t middle = first + (last - first) / 2;
    const auto node = static_cast<std::uint32_t>(middle);
    nodes_[node].priority = ((255u - std::min(depth, 255u)) << 24) | (next_priority() >> 8);
    nodes_[node].left = link(first, middle, depth + 1);
    nodes_[node].right = link(middle + 1, last, depth + 1);
    update(node);
    return node;
}

std::uint32_t ExtentList::merge(std::uint32_t a, std::uint32_t b) {
    if (a == kNil) return b;
    if (b == kNil) return a;
    if (nodes_[a].priority >= nodes_[b].priority) {
        const std::uint32_t right = merge(nodes_[a].right, b);
        nodes_[a].right = right;
        update(a);
        return a;
    }
    const std::uint32_t left = merge(a, nodes_[b].left);
    nodes_[b].left = left;
    update(b);
    return b;
}

void ExtentList::split(std::uint32_t node, std::size_t count, std::uint32_t& left, std::uint32_t& right) {
    if (node == kNil) {
        left = right = kNil;
        return;
    }
    const std::size_t left_size = nodes_[node].left == kNil ? 0 : nodes_[nodes_[node].left].size;
    if (count <= left_size) {
        std::uint32_t inner_right = kNil;
        split(nodes_[node].left, count, left, inner_right);
        nodes_[node].left = inner_right;
        update(node);
        right = node;
    } else {
        std::uint32_t inner_left = kNil;
        split(nodes_[node].right, count - left_size - 1, inner_left, right);
        nodes_[node].right = inner_left;
        update(node);
        left = node;
    }
}

void ExtentList::release(std::uint32_t node) {
    if (node == kNil) return;
    std::vector<std::uint32_t> pending{node};
    while (!pending.empty()) {
        const std::uint32_t n = pending.back();
        pending.pop_back();
        if (nodes_[n].left != kNil) pending.push_back(nodes_[n].left);
        if (nodes_[n].right != kNil) pending.push_back(nodes_[n].right);
        free_.push_back(n);
    }
}

void ExtentList::push_back(const AcquisitionExtent& extent) { root_ = merge(root_, make(extent)); }

const AcquisitionExtent& ExtentList::operator[](std::size_t index) const {
    std::uint32_t node = root_;
    while (true) {
        const Node& n = nodes_[node];
        const std::size_t left_size = n.left == kNil ? 0 : nodes_[n.left].size;
        if (index < left_size) {
            node = n.left;
        } else if (index == left_size) {
            return n.extent;
        } else {
            index -= left_size + 1;
            node = n.right;
        }
    }
}

std::vector<AcquisitionExtent> ExtentList::to_vector() const {
    std::vector<AcquisitionExtent> out;
    out.reserve(size());
    for (const AcquisitionExtent& extent : *this) out.push_back(extent);
    return out;
}

std::size_t ExtentList::first_ending_after(std::uint64_t offset) const {
    std::size_t found = size();
    std::size_t before = 0;  // extents left of the current subtree
    std::uint32_t node = root_;
    while (node != kNil) {
        const Node& n = nodes_[node];
        const std::size_t left_size = n.left == kNil ? 0 : nodes_[n.left].size;
        if (saturating_end(n.extent) > offset) {
            found = before + left_size;
            node = n.left;
        } else {
            before += left_size + 1;
            node = n.right;
        }
    }
    return found;
}

std::size_t ExtentList::count_starting_before(std::uint64_t end) const {
    std::size_t found = size();
    std::size_t before = 0;
    std::uint32_t node = root_;
    while (node != kNil) {
        const Node& n = nodes_[node];
        const std::size_t left_size = n.left == kNil ? 0 : nodes_[n.left].size;
        if (n.extent.offset >= end) {
            found = before + left_size;
            node = n.left;
        } else {
            before += left_size + 1;
            node = n.right;
        }
    }
    return found;
}

void ExtentList::replace(std::size_t first, std::size_t last, const std::vector<AcquisitionExtent>& replacement) {
    std::uint32_t head = kNil;
    std::uint32_t rest = kNil;
    std::uint32_t middle = kNil;
    std::uint32_t tail = kNil;
    split(root_, first, head, rest);
    split(rest, last - first, middle, tail);
    release(middle);
    // The few new nodes form a small tree first, so that the large one is walked twice, not once
    // per new node.
    std::uint32_t fresh = kNil;
    for (const AcquisitionExtent& extent : replacement) fresh = merge(fresh, make(extent));
    root_ = merge(merge(head, fresh), tail);
}

void ExtentList::const_iterator::descend_left(std::uint32_t node) {
    while (node != kNil) {
        path_.push_back(node);
        node = list_->nodes_[node].left;
    }
}

const AcquisitionExtent& ExtentList::const_iterator::operator*() const { return list_->nodes_[path_.back()].extent; }

ExtentList::const_iterator& ExtentList::const_iterator::operator++() {
    const std::uint32_t right = list_->nodes_[path_.back()].right;
    path_.pop_back();
    descend_left(right);
    return *this;
}

ExtentList::const_iterator ExtentList::begin() const {
    const_iterator it;
    it.list_ = this;
    it.descend_left(root_);
    return it;
}

ExtentList::const_iterator ExtentList::at(std::size_t index) const {
    const_iterator it;
    it.list_ = this;
    std::uint32_t node = root_;
    while (node != kNil) {
        const Node& n = nodes_[node];
        const std::size_t left_size = n.left == kNil ? 0 : nodes_[n.left].size;
        if (index < left_size) {
            it.path_.push_back(node);
            node = n.left;
        } else if (index == left_size) {
            it.path_.push_back(node);
            break;
        } else {
            index -= left_size + 1;
            node = n.right;
        }
    }
    return it;
}

ExtentList::const_iterator ExtentList::end() const {
    const_iterator it;
    it.list_ = this;
    return it;
}

bool ExtentList::operator==(const ExtentList& other) const {
    if (size() != other.size()) return false;
    return std::equal(begin(), end(), other.begin());
}

// ---------------------------------------------------------------------------------------------
// The map

MapResult<AcquisitionMap> AcquisitionMap::create(AcquisitionSourceIdentity source,
                                                 AcquisitionDestinationIdentity destination,
                                                 const AcquisitionOptions& options) {
    if (auto ok = options.validate(source); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = destination.validate(); !ok) return std::unexpected(std::move(ok.error()));
    if (destination.expected_size_bytes != source.capacity_bytes) {
        return invalid_map("destination size does not match source capacity");
    }
    AcquisitionMap map;
    map.format_version = kMapFormatVersion;
    map.generation = 0;
    map.block_size = options.block_size;
    map.minimum_retry_size = options.minimum_retry_size;
    map.configured_retry_passes = options.retry_passes;
    map.completed_retry_passes = 0;
    map.extents.push_back({0, source.capacity_bytes, AcquisitionExtentState::pending()});
    map.source = std::move(source);
    map.destination = std::move(destination);
    if (auto ok = map.validate(); !ok) return std::unexpected(std::move(ok.error()));
    return map;
}

MapResult<void> AcquisitionMap::validate() const {
    if (format_version != kMapFormatVersion) {
        return std::unexpected(AcquisitionMapError::unsupported_version(format_version));
    }
    if (auto ok = source.validate(); !ok) return ok;
    if (auto ok = destination.validate(); !ok) return ok;
    if (destination.expected_size_bytes != source.capacity_bytes) {
        return invalid_map("destination size does not match source capacity");
    }
    const AcquisitionOptions options{block_size, minimum_retry_size, kDefaultCheckpointInterval, configured_retry_passes};
    if (auto ok = options.validate(source); !ok) return ok;
    if (completed_retry_passes > configured_retry_passes) {
        return invalid_map("completed retry passes exceed the configured retry limit");
    }
    if (extents.empty() || extents.size() > kMaxExtents) return invalid_map("acquisition map has an invalid number of extents");
    std::uint64_t expected = 0;
    std::optional<AcquisitionExtentState> previous;
    for (const AcquisitionExtent& extent : extents) {
        if (extent.length == 0 || extent.offset != expected) {
            return invalid_map("acquisition extents must be non-empty and contiguous");
        }
        if (extent.state.kind == AcquisitionExtentState::Kind::Unreadable && extent.state.attempts == 0) {
            return invalid_map("an unreadable extent must record at least one attempt");
        }
        if (previous && *previous == extent.state) {
            return invalid_map("adjacent acquisition extents with the same state must be coalesced");
        }
        auto end = extent.end();
        if (!end) return std::unexpected(std::move(end.error()));
        expected = *end;
        previous = extent.state;
    }
    if (expected != destination.expected_size_bytes) return invalid_map("acquisition extents do not cover the complete source");
    return {};
}

MapResult<void> AcquisitionMap::set_state_with_progress(std::uint64_t offset, std::uint64_t length,
                                                        AcquisitionExtentState state, AcquisitionProgress& progress) {
    if (length == 0) return {};
    if (state.kind == AcquisitionExtentState::Kind::Unreadable && state.attempts == 0) {
        return invalid_map("an unreadable extent must record at least one attempt");
    }
    if (length > std::numeric_limits<std::uint64_t>::max() - offset) return invalid_map("acquisition update overflows u64");
    const std::uint64_t end = offset + length;
    if (end > source.capacity_bytes) return invalid_map("acquisition update exceeds source capacity");

    const std::size_t first = extents.first_ending_after(offset);
    const std::size_t count = extents.count_starting_before(end);
    if (extents.empty() || first >= count) return invalid_map("acquisition update does not overlap the extent map");

    // The touched extents and one unchanged neighbour on each side, so that a range taking its
    // neighbour's state merges with it.
    const std::size_t window_first = first == 0 ? 0 : first - 1;
    const std::size_t window_last = std::min(count + 1, extents.size());

    // Built aside and applied last, so that a refused update changes nothing.
    std::vector<AcquisitionExtent> rebuilt;
    std::vector<Move> moves;
    auto it = extents.at(window_first);
    for (std::size_t index = window_first; index < window_last; ++index, ++it) {
        const AcquisitionExtent& extent = *it;
        auto extent_end = extent.end();
        if (!extent_end) return std::unexpected(std::move(extent_end.error()));
        if (*extent_end <= offset || extent.offset >= end) {
            if (auto ok = push_coalesced(rebuilt, extent); !ok) return ok;
            continue;
        }
        if (extent.offset < offset) {
            if (auto ok = push_coalesced(rebuilt, {extent.offset, offset - extent.offset, extent.state}); !ok) return ok;
        }
        const std::uint64_t overlap_first = std::max(extent.offset, offset);
        const std::uint64_t overlap_last = std::min(*extent_end, end);
        if (auto ok = push_coalesced(rebuilt, {overlap_first, overlap_last - overlap_first, state}); !ok) return ok;
        if (!(extent.state == state)) moves.push_back({extent.state, state, overlap_last - overlap_first});
        if (*extent_end > end) {
            if (auto ok = push_coalesced(rebuilt, {end, *extent_end - end, extent.state}); !ok) return ok;
        }
    }
    if (rebuilt.size() + (extents.size() - (window_last - window_first)) > kMaxExtents) {
        return invalid_map("acquisition map exceeded the extent safety limit");
    }
    AcquisitionProgress moved = progress;
    for (const Move& move : moves) {
        if (auto ok = move_progress_bytes(moved, move); !ok) return ok;
    }
    progress = moved;
    extents.replace(window_first, window_last, rebuilt);
    return {};
}

std::vector<AcquisitionRange> AcquisitionMap::ranges_with_state(bool unreadable) const {
    std::vector<AcquisitionRange> out;
    const auto wanted = unreadable ? AcquisitionExtentState::Kind::Unreadable : AcquisitionExtentState::Kind::Pending;
    for (const AcquisitionExtent& extent : extents) {
        if (extent.state.kind != wanted) continue;
        out.push_back({extent.offset, extent.length, unreadable ? extent.state.attempts : std::uint16_t{0}});
    }
    return out;
}

}  // namespace oskavel_core::imaging
