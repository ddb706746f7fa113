/*
 * Translates both ways between sequence-number names and the devices of a snapshot, keeping no
 * state. A path goes through parse and find to a kernel name, which linux_node joins to the device
 * root; name_of and identifier go from a device to its text.
 */
#include "platform/linux_host/disk_names.hpp"

#include <charconv>

#include "base/paths.hpp"

namespace oskavel_desktop::linux_host::disk_names {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Digits only, no leading zero (so that one device has one spelling), within range.
template <typename T>
std::optional<T> number(std::string_view digits) {
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    for (char c : digits)
        if (!digit(c)) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A value too large for T sets ec, so it is refused, not wrapped.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<DiskName> parse(std::string_view text) {
    // The longer prefix goes first: "/dev/rdisk12" also starts with "/dev/", and would be left as
    // "rdisk12" and refused.
    if (text.starts_with("/dev/r")) text.remove_prefix(6);
    else if (text.starts_with("/dev/")) text.remove_prefix(5);
    if (!text.starts_with("disk")) return std::nullopt;
    text.remove_prefix(4);
    auto s = text.find('s');
    // For "12s1", s is 2 and this reads "12"; without an "s", npos takes all the rest.
    auto disk = number<std::uint64_t>(text.substr(0, s));
    if (!disk) return std::nullopt;
    DiskName name{*disk, std::nullopt};
    if (s != std::string_view::npos) {
        auto slice = number<std::uint32_t>(text.substr(s + 1));
        if (!slice) return std::nullopt;
        name.slice = *slice;
    }
    return name;
}

std::string identifier(const DiskName& name) {
    // Built in steps: g++ 12 misjudges "literal" + std::string&& (-Wrestrict).
    std::string out = "disk";
    out += std::to_string(name.disk);
    if (name.slice) {
        out += 's';
        out += std::to_string(*name.slice);
    }
    return out;
}

std::optional<DiskName> name_of(const block_devices::BlockDevice& device) {
    if (!device.diskseq) return std::nullopt;
    return DiskName{*device.diskseq, device.partition};
}

const block_devices::BlockDevice* find(const block_devices::Snapshot& snapshot, const DiskName& name) {
    // Partitions carry their disk's diskseq, so the partition must match too; an empty slice
    // equals only a whole disk's empty partition.
    for (const auto& device : snapshot.devices)
        if (device.diskseq == name.disk && device.partition == name.slice) return &device;
    return nullptr;
}

std::string linux_node(std::string_view path, const block_devices::Snapshot& snapshot, std::string_view dev_root) {
    // parse also accepts a bare "disk12", which must come back unchanged here.
    if (!path.starts_with("/dev/")) return std::string(path);
    auto name = parse(path);
    if (!name) return std::string(path);
    const auto* device = find(snapshot, *name);
    if (device == nullptr) return std::string(path);
    return oskavel_core::base::paths::join(dev_root, device->name);
}

}  // namespace oskavel_desktop::linux_host::disk_names
