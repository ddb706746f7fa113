/*
 * Turns the kernel's mountinfo text into Mount records and answers questions about them.
 * read_mountinfo reads the file and hands the bytes to parse_mountinfo, which cuts each line into
 * views, checks shape and numbers, and copies the fields out, so a bad line costs one mount and
 * not the list. is_root_of ties such a record back to the live system by comparing an open
 * descriptor with the id and device numbers noted at parse time.
 */
#include "platform/linux_host/mount_table.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>

#include "base/files.hpp"

namespace oskavel_desktop::linux_host::mount_table {

namespace errors = oskavel_core::base::errors;
namespace files = oskavel_core::base::files;

namespace {

// The kernel writes space, tab, line feed and backslash in paths as \ooo.
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        auto octal = [](char c) { return c >= '0' && c <= '7'; };
        // A backslash without three octal digits after it stays as it is. "\040" gives 0*64 + 4*8
        // + 0 = 32, a space; "\400" would be 256, more than a byte holds, and is kept as text.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            if (value < 256) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
    // The views point into the caller's text and live no longer than it. Runs of spaces yield no
    // empty fields.
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
        auto end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        if (end > start) fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

bool holds_option(std::string_view options, std::string_view wanted) {
    while (!options.empty()) {
        auto comma = options.find(',');
        // Whole items are compared, so "ro" is not found in "errors=remount-ro".
        if (options.substr(0, comma) == wanted) return true;
        if (comma == std::string_view::npos) break;
        options.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

// Either level suffices: a bind mount can be read-only over a writable filesystem.
bool Mount::read_only() const { return holds_option(options, "ro") || holds_option(super_options, "ro"); }

bool Mount::has_option(std::string_view option) const { return holds_option(options, option); }

bool Mount::has_super_option(std::string_view option) const { return holds_option(super_options, option); }

// The dot in the prefix keeps "fusectl", FUSE's control filesystem, out.
bool Mount::fuse() const { return fstype == "fuse" || fstype == "fuseblk" || fstype.starts_with("fuse."); }

std::vector<Mount> parse_mountinfo(std::string_view text) {
    std::vector<Mount> mounts;
    while (!text.empty()) {
        auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);

        // id parent major:minor root mount-point options [optional fields…] - fstype source super
        auto fields = split_spaces(line);
        // Six fields are fixed and the optional ones vary in number, so the search for "-" starts
        // at index 6. In "36 35 98:0 / /mnt rw master:1 - ext4 /dev/sda1 rw" it stops at 7, with
        // the type at 8 and the source at 9. Passing the next check also proves that fields 0 to 5
        // exist.
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (separator + 2 >= fields.size()) continue;  // no "-", or nothing after it
        std::string_view dev = fields[2];
        auto colon = dev.find(':');
        if (colon == std::string_view::npos) continue;
        Mount mount;
        const std::string_view id = fields[0];
        // The number must fill the whole field: "12x" drops the line.
        if (auto [end, code] = std::from_chars(id.data(), id.data() + id.size(), mount.id);
            code != std::errc() || end != id.data() + id.size())
            continue;
        auto [e1, c1] = std::from_chars(dev.data(), dev.data() + colon, mount.major);
        auto [e2, c2] = std::from_chars(dev.data() + colon + 1, dev.data() + dev.size(), mount.minor);
        if (c1 != std::errc() || c2 != std::errc() || e1 != dev.data() + colon || e2 != dev.data() + dev.size())
            continue;
        // Unescaping comes after splitting, or a space in a path would cut it in two. Both option
        // lists keep the kernel's escapes.
        mount.root = unescape(fields[3]);
        mount.mount_point = unescape(fields[4]);
        mount.options = std::string(fields[5]);
        mount.fstype = unescape(fields[separator + 1]);
        mount.source = unescape(fields[separator + 2]);
        if (separator + 3 < fields.size()) mount.super_options = std::string(fields[separator + 3]);
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

// A failed open or read is returned as an error, so an empty list means that no line parsed.
errors::IoResult<std::vector<Mount>> read_mountinfo(const std::string& path) {
    auto opened = files::open_no_follow(path);
    if (!opened) return errors::fail(std::move(opened.error()));
    auto bytes = files::read_to_end(opened->fd.get());
    if (!bytes) return errors::fail(std::move(bytes.error()));
    return parse_mountinfo(*bytes);
}

bool is_root_of(int fd, const Mount& mount) {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0) return false;
    // The two masks tell whether the kernel filled in the mount id and knows the mount-root
    // attribute. Where it does not, the answer is false, so false can also mean "cannot tell".
    return (status.stx_mask & STATX_MNT_ID) != 0 && status.stx_mnt_id == mount.id &&
           (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 && status.stx_dev_major == mount.major &&
           status.stx_dev_minor == mount.minor;
}

}  // namespace oskavel_desktop::linux_host::mount_table
