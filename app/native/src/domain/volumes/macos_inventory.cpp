/*
 * Reads the disks and mounts of a Mac by running diskutil, mount, plutil and ioreg, and judges
 * from the answers whether a whole disk can be offered for raw work. Property lists go through
 * plist_to_json and are then read with member and the typed field readers, which give nothing for
 * a missing key or another kind of value. Both inventories share inspect_listed, which asks about
 * one listed item after another and copes with disks that vanish meanwhile. The classification and
 * encryption functions run no tools: they work on records already fetched and tie volumes to a
 * whole disk through their physical stores.
 */
#include "domain/volumes/macos_inventory.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "domain/volumes/plist.hpp"

namespace oskavel_desktop::volumes::macos_inventory {

namespace text = oskavel_core::base::text;
namespace errors = oskavel_core::base::errors;

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_digit(c) || ascii_letter(c); }
bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

// Scans one family of locators. `run` decides which characters continue a locator.
template <typename Next, typename Run>
std::string redact_family(std::string_view input, std::string_view prefix, Next next, Run run) {
    static constexpr std::string_view kReplacement = "[physical device]";
    // The search runs on lower-cased copies while the output is cut from the original. Offsets
    // carry over because ASCII lower-casing keeps the length, byte for byte.
    const std::string lower = text::ascii_lowercase(input);
    const std::string lower_prefix = text::ascii_lowercase(prefix);
    std::string out;
    std::size_t position = 0;
    for (;;) {
        const std::size_t found = lower.find(lower_prefix, position);
        // A prefix that ends the text has no character after it to test, so it stays as plain
        // text. This check also keeps input[after] below in range.
        if (found == std::string::npos || found + lower_prefix.size() >= input.size()) {
            out.append(input.substr(position));
            return out;
        }
        const std::size_t after = found + lower_prefix.size();
        // The prefix alone proves nothing: in "disk full" a space follows "disk" and the words
        // stay, while in "disk3s1" the digit marks a locator and the run takes the rest of it.
        if (next(input[after])) {
            out.append(input.substr(position, found - position));
            out.append(kReplacement);
            std::size_t end = after + 1;
            while (end < input.size() && run(input[end])) ++end;
            position = end;
        } else {
            // The rejected prefix is copied and the search resumes behind it, so each round moves
            // forward and the loop ends.
            out.append(input.substr(position, after - position));
            position = after;
        }
    }
}

// Letters belong to the run so that a partition suffix goes with its disk: after "disk3" the run
// also takes "s1". A slash is no part of it, so a folder that follows a device name stays
// readable.
bool locator_char(char c) { return ascii_alnum(c) || c == ':' || c == '-'; }
// Linux names also hold "_", "." and the like (by-id names, mapper names).
bool linux_name_char(char c) {
    return ascii_alnum(c) || c == ':' || c == '-' || c == '_' || c == '.' || c == '+' || c == '@' || c == '=' ||
           c == ',' || c == '\\';
}
// The by-id family's prefix ends at "by-", so the run must pass the slash in
// "/dev/disk/by-id/name" to reach the name itself.
bool linux_link_char(char c) { return linux_name_char(c) || c == '/'; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

std::string system_text(const errors::IoError& error) {
    // An error with a system number is worded from that number; only one without a number keeps
    // its own message.
    return error.os_code != 0 ? errors::from_errno(error.os_code).message : error.message;
}

// Searches from the back, so a key given twice yields its last value. The pointer leads into the
// record and holds only while the record lives and its members stay unchanged.
const json::Value* member(const json::Value& record, std::string_view key) {
    if (record.kind != json::Kind::Object) return nullptr;
    for (auto it = record.members.rbegin(); it != record.members.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

std::optional<std::string> string_field(const json::Value& record, std::string_view key) {
    const json::Value* value = member(record, key);
    if (!value || value->kind != json::Kind::String) return std::nullopt;
    return value->text;
}

// Reads the TotalSize key alone. A negative, fractional or quoted number gives none and not zero,
// because the classification treats an unknown size and a size of zero as different cases.
std::optional<std::uint64_t> u64_field(const json::Value& record) {
    const json::Value* value = member(record, "TotalSize");
    if (!value || value->kind != json::Kind::Unsigned) return std::nullopt;
    return value->unsigned_integer;
}

// The answer has three states. Callers compare it with true or with false, and a missing key
// satisfies neither, so the comparison chosen decides what a missing key means.
std::optional<bool> bool_field(const json::Value& record, std::string_view key) {
    const json::Value* value = member(record, key);
    if (!value || value->kind != json::Kind::Boolean) return std::nullopt;
    return value->boolean;
}

// ---------------------------------------------------------------------------------------------
// Messages

std::string redact_identifier_family(std::string_view input, std::string_view prefix, bool (*next)(char)) {
    return redact_family(input, prefix, next, locator_char);
}

std::string redact_native_device_locators(std::string_view input) {
    struct Family {
        std::string_view prefix;
        bool (*next)(char);
    };
    // Each family is a pass over the result of the one before, so a longer spelling must precede a
    // shorter one it contains. With "disk" first, "/dev/rdisk3" would come out as "/dev/r[physical
    // device]". The replacement holds none of these prefixes, so later passes leave it alone.
    static constexpr Family kFamilies[] = {
        {"/dev/rdisk", ascii_digit},  {"/dev/disk", ascii_digit},  {"\\\\.\\physicaldrive", ascii_digit},
        {"//./physicaldrive", ascii_digit}, {"rdisk", ascii_digit}, {"physicaldrive", ascii_digit},
        {"disk", ascii_digit},        {"\\\\.\\", ascii_letter},    {"//./", ascii_letter},
    };
    std::string out(input);
    for (const Family& family : kFamilies) out = redact_identifier_family(out, family.prefix, family.next);

    // The host's own spellings, longest prefix first so that "/dev/loop0" is taken whole before
    // the bare "loop0" form could leave "/dev/" behind.
    struct LinuxFamily {
        std::string_view prefix;
        bool (*next)(char);
        // Chosen for each family, since mapper and by-id names hold characters that end an
        // ordinary locator: with locator_char, "/dev/mapper/vg_data" would leave "_data" behind.
        bool (*run)(char);
    };
    // By-id links get past the first table because a slash follows "/dev/disk" there, where those
    // entries want a digit.
    static constexpr LinuxFamily kLinux[] = {
        {"/dev/disk/by-", ascii_letter, linux_link_char},
        {"/dev/mapper/", linux_name_char, linux_name_char},
        {"/dev/mmcblk", ascii_digit, locator_char},
        {"/dev/nvme", ascii_digit, locator_char},
        {"/dev/loop", ascii_digit, locator_char},
        {"/dev/xvd", ascii_letter, locator_char},
        {"/dev/dm-", ascii_digit, locator_char},
        {"/dev/vd", ascii_letter, locator_char},
        {"/dev/hd", ascii_letter, locator_char},
        {"/dev/sd", ascii_letter, locator_char},
        {"/dev/sr", ascii_digit, locator_char},
        {"/dev/md", ascii_digit, locator_char},
        {"mmcblk", ascii_digit, locator_char},
        {"nvme", ascii_digit, locator_char},
        {"loop", ascii_digit, locator_char},
    };
    for (const LinuxFamily& family : kLinux) out = redact_family(out, family.prefix, family.next, family.run);
    return out;
}

// Builds the shown message from a failed tool's standard error, with device names taken out. When
// the tool said nothing, the message ends after the action, without a dangling colon.
VolumeError command_error(std::string_view what, std::string_view error_output) {
    const std::string decoded = text::utf8_lossy(error_output);
    const std::string detail = redact_native_device_locators(text::trim(decoded));
    std::string message = "Could not " + std::string(what);
    if (!detail.empty()) message += ": " + detail;
    // A tool's own words may quote volume names and folders: they do not pick the code.
    return VolumeError::of(Code::Io, std::move(message));
}

namespace {

// How a disk tool call failed, as far as the inventories need to tell. `Refused`: the tool ran and
// exited with status 1, as the disk tool does when it will not answer about a disk, among other
// reasons because the disk is no longer there. Anything else (no start, a hang, another status,
// output that does not convert) is `Other`. The kind is read, never the tool's wording.
enum class ToolFailureKind : std::uint8_t { Refused, Other };

// Carries the finished error beside its kind, so inspect_listed can decide by the kind and still
// hand the first refusal's words on unchanged.
struct ToolFailure {
    VolumeError error;
    ToolFailureKind kind = ToolFailureKind::Other;
};

template <typename T>
using ToolResult = std::expected<T, ToolFailure>;

// Other is the default, so a failure counts as a refusal only where the exit status was looked at
// and passed in as such.
std::unexpected<ToolFailure> tool_failure(VolumeError error, ToolFailureKind kind = ToolFailureKind::Other) {
    return std::unexpected(ToolFailure{std::move(error), kind});
}

ToolResult<tools::Output> run_tool(const Host& host, std::string_view program, std::vector<std::string> args,
                                   std::string_view what) {
    tools::Invocation invocation;
    invocation.program = std::string(program);
    invocation.args = std::move(args);
    invocation.time_limit = host.time_limit;
    auto ran = host.tools->run(invocation);
    const std::string frame = "Could not " + std::string(what) + ": ";
    // In this function only a failed start lets the system's error number take part in choosing
    // the code; the other failures stay Code::Io.
    if (!ran) return tool_failure(VolumeError::system(Code::Io, frame + system_text(ran.error()), ran.error().os_code));
    // Tested before the status, so that whatever status a stopped tool ends with cannot pass for a
    // refusal and set off a fresh listing.
    if (ran->timed_out) return tool_failure(VolumeError::of(Code::Io, frame + tools::time_limit_text(invocation)));
    if (!ran->status.success())
        return tool_failure(command_error(what, ran->stderr_bytes),
                            ran->status.code == 1 ? ToolFailureKind::Refused : ToolFailureKind::Other);
    return std::move(*ran);
}

}  // namespace

// The same run for callers with no use for the failure kind: the kind is dropped and the error
// passed on.
VolumeResult<tools::Output> run_disk_tool(const Host& host, std::string_view program, std::vector<std::string> args,
                                          std::string_view what) {
    auto ran = run_tool(host, program, std::move(args), what);
    if (!ran) return fail(std::move(ran.error().error));
    return std::move(*ran);
}

VolumeResult<json::Value> plist_to_json(const Host& host, std::string_view bytes) {
    tools::Invocation invocation;
    invocation.program = std::string(tools::plutil_path);
    // The dash after -o sends the result to standard output and the last dash names standard input
    // as the source, so the conversion needs no temporary file.
    invocation.args = {"-convert", "json", "-o", "-", "-"};
    invocation.input = std::string(bytes);
    invocation.time_limit = host.time_limit;
    auto ran = host.tools->run(invocation);
    if (!ran)
        return fail_system(Code::Io, "Could not decode disk metadata: " + system_text(ran.error()), ran.error().os_code);
    if (ran->timed_out) return fail(Code::Io, "Could not decode disk metadata: " + tools::time_limit_text(invocation));
    if (!ran->status.success()) return fail(command_error("decode disk metadata", ran->stderr_bytes));
    // The depth limit bounds the nesting of the tree, and with it the recursion of
    // walk_ioreg_identity_tree, which goes one call deeper for each level of children.
    auto parsed = json::parse(ran->stdout_bytes, json::ParseOptions{.max_depth = plist::max_depth});
    if (!parsed) return fail(Code::Io, "Disk metadata was malformed: " + parsed.error().to_string());
    return std::move(*parsed);
}

namespace {

// Asks diskutil about one disk and keeps the failure kind for the inventories. Only diskutil's own
// exit can be a refusal: if its output does not convert, the kind is Other, so the inventory ends
// with that error and the disk is not taken for gone.
ToolResult<Record> inspect_disk(const Host& host, std::string_view identifier) {
    auto ran = run_tool(host, tools::diskutil_path, {"info", "-plist", std::string(identifier)},
                        "inspect the source disk");
    if (!ran) return std::unexpected(std::move(ran.error()));
    auto record = plist_to_json(host, ran->stdout_bytes);
    if (!record) return tool_failure(std::move(record.error()));
    return std::move(*record);
}

}  // namespace

VolumeResult<Record> disk_info(const Host& host, std::string_view identifier) {
    auto record = inspect_disk(host, identifier);
    if (!record) return fail(std::move(record.error().error));
    return std::move(*record);
}

// ---------------------------------------------------------------------------------------------
// Disk inventory

bool is_whole_disk_identifier(std::string_view identifier) {
    // The bare word "disk" is refused by its size, since all_of over no characters would be true.
    // "disk4" passes, and "disk4s1" fails at the "s".
    if (!identifier.starts_with("disk") || identifier.size() == 4) return false;
    return std::all_of(identifier.begin() + 4, identifier.end(), ascii_digit);
}

// Letters and digits may follow in any order, so partitions such as "disk3s1" pass. Spaces,
// slashes and dashes do not, which matters because accepted names become arguments of diskutil.
bool is_disk_identifier(std::string_view identifier) {
    if (!identifier.starts_with("disk") || identifier.size() == 4) return false;
    return std::all_of(identifier.begin() + 4, identifier.end(), ascii_alnum);
}

namespace {

// What a question about an inventory's item is about: an identifier, or a mount's device.
const std::string& asked(const std::string& identifier) { return identifier; }
const std::string& asked(const MountRecord& record) { return record.device; }

// A disk can go between the listing that names it and the question about it: ejected, or a loop
// device detached by another program. Such disks must not cost the user the whole list, however
// many go, so a refused question is followed by a fresh listing. When the asked item's whole disk
// is gone from it, or the item itself is (its disk still there, its partitions or mounts taken
// down first as a detach or an erase does), everything of that whole disk and of every whole disk
// that is gone is left out, what was read of it included (half a disk is worse than none), and the
// questions go on. Each fresh listing thus takes at least one whole disk off the list, so disks
// that keep going are never chased for ever. An item still listed (a mount's device, however it is
// mounted now), or a fresh listing that fails or names nothing (that is no proof that everything
// went), fail the inventory with the refused question's own error. Each whole disk left out is
// named on the standard error, the application's log, so that a listing short of a disk the user
// expected can be explained.

template <typename Item, typename List, typename Ask, typename WholeDisk>
VolumeResult<std::vector<std::pair<Item, Record>>> inspect_listed(std::vector<Item> pending, List list, Ask ask,
                                                                  WholeDisk whole_disk) {
    std::vector<std::pair<Item, Record>> read;
    read.reserve(pending.size());
    // next counts the items already answered. It moves only after a successful answer; after a
    // refusal the loop comes back to the same index, where a different item then stands.
    for (std::size_t next = 0; next < pending.size();) {
        auto record = ask(pending[next]);
        if (record) {
            read.emplace_back(pending[next], std::move(*record));
            ++next;
            continue;
        }
        // A timeout or a failed conversion tells nothing about whether the disk is still there, so
        // only a refusal is worth a fresh listing.
        if (record.error().kind != ToolFailureKind::Refused) return fail(std::move(record.error().error));
        auto now = list();
        if (!now || now->empty()) return fail(std::move(record.error().error));
        if (std::any_of(now->begin(), now->end(), [&](const Item& item) { return asked(item) == asked(pending[next]); }))
            return fail(std::move(record.error().error));
        // The fresh listing reduced to whole disks. Repeats do no harm, as it is only searched.
        std::vector<std::string> present;
        for (const Item& item : *now) present.push_back(whole_disk(item));
        const std::string changed = whole_disk(pending[next]);
        // Suppose disk4s1 is refused and the fresh listing still has disk4. Then changed is
        // "disk4", so the record already read for disk4 and the pending disk4s2 are both gone,
        // while disk0, still present, is kept.
        auto gone = [&](const Item& item) {
            const std::string disk = whole_disk(item);
            return disk == changed || std::find(present.begin(), present.end(), disk) == present.end();
        };
        // The names are gathered before the two erasures below, which remove the very entries they
        // come from. Sorting and unique then give one log line for a disk, however many of its
        // partitions were dropped.
        std::vector<std::string> left_out;
        for (const auto& entry : read)
            if (gone(entry.first)) left_out.push_back(whole_disk(entry.first));
        for (std::size_t i = next; i < pending.size(); ++i)
            if (gone(pending[i])) left_out.push_back(whole_disk(pending[i]));
        std::sort(left_out.begin(), left_out.end());
        left_out.erase(std::unique(left_out.begin(), left_out.end()), left_out.end());
        for (const std::string& disk : left_out) {
            // Only the refused item's own whole disk can still be listed at this point; any other
            // name is here because the fresh listing lacks it.
            const bool still_listed = std::find(present.begin(), present.end(), disk) != present.end();
            std::fprintf(stderr, "Oskavel: %s %s while the disks were being listed and is left out of the list\n",
                         disk.c_str(), still_listed ? "changed" : "went away");
        }
        std::erase_if(read, [&](const auto& entry) { return gone(entry.first); });
        // Only the part not yet answered is pruned. Answered items stay in front even if their
        // records have just left read, so next keeps pointing at the first open question. The
        // refused item always matches gone, so pending shrinks by at least one and the loop ends.
        pending.erase(std::remove_if(pending.begin() + static_cast<std::ptrdiff_t>(next), pending.end(), gone),
                      pending.end());
    }
    return read;
}

VolumeResult<std::vector<std::string>> listed_disk_identifiers(const Host& host) {
    auto ran = run_disk_tool(host, tools::diskutil_path, {"list", "-plist"}, "list disk metadata");
    if (!ran) return fail(std::move(ran.error()));
    auto listing = plist_to_json(host, ran->stdout_bytes);
    if (!listing) return fail(std::move(listing.error()));
    std::vector<std::string> identifiers;
    // An answer without an AllDisks array gives an empty list and no error. As a first listing
    // that means an inventory without disks; as a repeated one, inspect_listed takes it for a
    // failure.
    if (const json::Value* all = member(*listing, "AllDisks"); all && all->kind == json::Kind::Array) {
        for (const json::Value& item : all->items) {
            if (item.kind == json::Kind::String && is_disk_identifier(item.text)) identifiers.push_back(item.text);
        }
    }
    // The order is that of text, so disk10 comes before disk2. It brings repeats together for
    // unique, and a whole disk still comes before its own partitions, as "disk4" is a prefix of
    // "disk4s1".
    std::sort(identifiers.begin(), identifiers.end());
    identifiers.erase(std::unique(identifiers.begin(), identifiers.end()), identifiers.end());
    return identifiers;
}

}  // namespace

// The lister is handed over along with its first result, because inspect_listed calls it again
// after a refusal. The records come back in the order of the identifiers but without them, so a
// caller has to go by each record's DeviceIdentifier.
VolumeResult<std::vector<Record>> all_disk_info_inventory(const Host& host) {
    auto listed = listed_disk_identifiers(host);
    if (!listed) return fail(std::move(listed.error()));
    auto read = inspect_listed(
        std::move(*listed), [&] { return listed_disk_identifiers(host); },
        [&](const std::string& id) { return inspect_disk(host, id); },
        [](const std::string& id) { return strip_partition_suffix(id); });
    if (!read) return fail(std::move(read.error()));
    std::vector<Record> records;
    records.reserve(read->size());
    for (auto& entry : *read) records.push_back(std::move(entry.second));
    return records;
}

// Gathers the partitions an APFS container lies on from the two forms a record may use, a single
// string or an array of objects. The order matters, since backing_identifier takes the first.
// Repeats are dropped because macos_composite_media counts two entries as a sign of a composite,
// and one store named in both forms must not look like two.
std::vector<std::string> physical_store_identifiers(const Record& record) {
    std::vector<std::string> stores;
    auto add = [&](std::optional<std::string> store) {
        if (store && std::find(stores.begin(), stores.end(), *store) == stores.end()) stores.push_back(std::move(*store));
    };
    add(string_field(record, "APFSPhysicalStore"));
    if (const json::Value* list = member(record, "APFSPhysicalStores"); list && list->kind == json::Kind::Array)
        for (const json::Value& element : list->items) add(string_field(element, "APFSPhysicalStore"));
    return stores;
}

// Cuts after the first run of digits: "disk3s1" gives "disk3" and "disk12s2s1" gives "disk12".
// Text that is not "disk" and a digit comes back unchanged, so the result is not proof of a valid
// identifier.
std::string strip_partition_suffix(std::string_view identifier) {
    if (identifier.size() < 5 || !identifier.starts_with("disk") || !ascii_digit(identifier[4]))
        return std::string(identifier);
    std::size_t end = 4;
    while (end < identifier.size() && ascii_digit(identifier[end])) ++end;
    return std::string(identifier.substr(0, end));
}

// Finds the whole disk that holds the data. The physical store goes before ParentWholeDisk because
// the parent of an APFS volume is the synthesized container disk: a volume disk3s1 with parent
// disk3 and store disk0s2 gives "disk0".
std::string backing_identifier(const Record& record) {
    if (auto stores = physical_store_identifiers(record); !stores.empty()) return strip_partition_suffix(stores.front());
    if (auto parent = string_field(record, "ParentWholeDisk")) return *parent;
    if (auto own = string_field(record, "DeviceIdentifier")) return strip_partition_suffix(*own);
    // This word cannot equal a name made of "disk" and digits, so a record that names no disk is
    // not counted towards any.
    return "unknown";
}

// ---------------------------------------------------------------------------------------------
// Mount inventory

std::optional<MountRecord> parse_mount_line(std::string_view line) {
    // Expects a line such as "/dev/disk3s1 on /Volumes/Data (apfs, local, read-only)". The first "
    // on " is the right cut, since a mount point may hold those letters itself and the device
    // before it does not.
    const std::size_t on = line.find(" on ");
    if (on == std::string_view::npos) return std::nullopt;
    std::string_view device = line.substr(0, on);
    // Leaves out network and pseudo filesystems. mounted_disk_inventory relies on this test when
    // it cuts "/dev/" off the device.
    if (!device.starts_with("/dev/disk")) return std::nullopt;
    std::string_view rest = line.substr(on + 4);
    // The last " (" opens the options, because a volume name may hold a parenthesis too:
    // "/Volumes/Data (old) (apfs, local)" gives the mount point "/Volumes/Data (old)".
    const std::size_t paren = rest.rfind(" (");
    if (paren == std::string_view::npos) return std::nullopt;
    MountRecord record{std::string(device), std::string(rest.substr(0, paren)), {}};
    std::string_view words = rest.substr(paren + 2);
    if (words.ends_with(')')) words.remove_suffix(1);
    bool first = true;
    while (!words.empty()) {
        const std::size_t comma = words.find(',');
        const std::string_view word = text::trim(words.substr(0, comma));
        const bool restriction = std::find(std::begin(tools::mount_restrictions), std::end(tools::mount_restrictions),
                                           word) != std::end(tools::mount_restrictions);
        // The first word is the filesystem type and has to be stored before the others, since
        // mount_option_word is asked with it. A word that fits none of the branches is dropped.
        if (first) record.flags.filesystem_type = std::string(word);
        else if (word == "read-only") record.flags.read_only = true;
        else if (restriction) record.flags.restrictions.emplace_back(word);
        else if (tools::mount_option_word(record.flags.filesystem_type, word))
            record.flags.filesystem_options.emplace_back(word);
        first = false;
        if (comma == std::string_view::npos) break;
        words.remove_prefix(comma + 1);
    }
    // Restrictions end up in a fixed order without repeats, however mount printed them. The
    // filesystem options keep the printed order.
    std::sort(record.flags.restrictions.begin(), record.flags.restrictions.end());
    record.flags.restrictions.erase(std::unique(record.flags.restrictions.begin(), record.flags.restrictions.end()),
                                    record.flags.restrictions.end());
    return record;
}

// Lines that parse_mount_line refuses are skipped without an error, so one odd line does not cost
// the whole listing. A last line without a newline still counts.
std::vector<MountRecord> parse_mount_records(std::string_view output) {
    std::vector<MountRecord> records;
    while (!output.empty()) {
        const std::size_t newline = output.find('\n');
        std::string_view line = output.substr(0, newline);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (auto record = parse_mount_line(line)) records.push_back(std::move(*record));
        if (newline == std::string_view::npos) break;
        output.remove_prefix(newline + 1);
    }
    return records;
}

VolumeResult<MountInventory> mounted_disk_inventory(const Host& host) {
    // Kept as a callable because inspect_listed needs it again for the fresh listing after a
    // refused question.
    auto mounted = [&]() -> VolumeResult<std::vector<MountRecord>> {
        auto ran = run_disk_tool(host, tools::mount_path, {}, "list mounted volumes");
        if (!ran) return fail(std::move(ran.error()));
        return parse_mount_records(text::utf8_lossy(ran->stdout_bytes));
    };
    auto listed = mounted();
    if (!listed) return fail(std::move(listed.error()));
    // A disk none of whose volumes is mounted any more is, for this inventory, gone.
    return inspect_listed(
        std::move(*listed), mounted, [&](const MountRecord& record) { return inspect_disk(host, record.device); },
        [](const MountRecord& record) {
            std::string_view device = record.device;
            // In range for each record, as parse_mount_line accepts only devices that start with
            // "/dev/disk": "/dev/disk3s1" becomes "disk3s1" and then "disk3".
            device.remove_prefix(std::string_view("/dev/").size());
            return strip_partition_suffix(device);
        });
}

// Goes by the backing disk, not by the device name: a volume on the synthesized disk3 whose store
// is disk0s2 is returned for disk0 and not for disk3.
std::vector<MountedVolume> mounted_volumes_for_backing(const MountInventory& inventory, std::string_view whole_disk) {
    std::vector<MountedVolume> volumes;
    for (const auto& [record, info] : inventory)
        if (backing_identifier(info) == whole_disk) volumes.push_back({record.device, record.mount_point});
    // unique removes only neighbours, so equal pairs of device and mount point must be sorted
    // together first.
    std::stable_sort(volumes.begin(), volumes.end());
    volumes.erase(std::unique(volumes.begin(), volumes.end()), volumes.end());
    return volumes;
}

// For a device mounted in several places this is the first of its mounts. The pointer leads into
// the inventory and must not outlive it; null means the device is not in it.
const std::pair<MountRecord, Record>* find_mount_record(const MountInventory& inventory, std::string_view device) {
    for (const auto& pair : inventory)
        if (pair.first.device == device) return &pair;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Media identity

namespace {

// Accepts 64 hex digits in lower case only, so an empty or cut-off hash never enters a media
// identity.
bool is_identity_hash(std::string_view hash) {
    return hash.size() == 64 &&
           std::all_of(hash.begin(), hash.end(), [](char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f'); });
}

// Trimming serves the blank test alone; the value is stored with its spaces.
void take_nonblank(const Record& record, std::string_view key, std::vector<std::string>& values) {
    if (auto value = string_field(record, key); value && !text::trim(*value).empty()) values.push_back(std::move(*value));
}

}  // namespace

// Collects what tells this media from another and reduces it to one digest together with the
// capacity. If nothing could be collected the result is none, which the classification turns into
// NoStableIdentity for a physical disk.
std::optional<std::string> macos_media_identity(const Record& whole_disk, std::optional<std::uint64_t> capacity,
                                                const IoregMediaIdentity* hardware) {
    std::vector<std::string> values;
    for (std::string_view key : {"MediaUUID", "DiskUUID", "DeviceGUID"}) take_nonblank(whole_disk, key, values);
    // Names, paths and the bus are weak evidence, since two disks of one model can share them.
    // They are read only when no identifier was found and the hardware is not known to be directly
    // attached; a null hardware counts as not known.
    if (values.empty() && !(hardware && hardware->direct_attachment))
        for (std::string_view key : {"DeviceTreePath", "IORegistryEntryName", "MediaName", "BusProtocol"})
            take_nonblank(whole_disk, key, values);
    // Added to whatever was found above, so the identity of a disk with a MediaUUID also changes
    // when the hardware hash appears, disappears or differs.
    if (hardware && is_identity_hash(hardware->identity_hash)) values.push_back(hardware->identity_hash);
    return stable_media_identity_hash(platform_word, capacity, std::span<const std::string>(values));
}

void collect_stable_registry_values(const json::Value& node, std::vector<std::string>& values) {
    static constexpr std::string_view kKeys[] = {
        "Serial Number", "USB Serial Number", "Product Serial Number", "NamespaceUUID", "Namespace UUID", "DeviceUUID",
        "Device UUID",   "DeviceGUID",        "Device GUID",           "GUID",          "WWN",            "World Wide Name",
    };
    for (std::string_view key : kKeys) {
        const json::Value* value = member(node, key);
        if (!value) continue;
        std::string candidate;
        switch (value->kind) {
            case json::Kind::String: candidate = std::string(text::trim(value->text)); break;
            case json::Kind::Unsigned: candidate = std::to_string(value->unsigned_integer); break;
            case json::Kind::Negative: candidate = std::to_string(value->negative_integer); break;
            case json::Kind::Float: candidate = value->text; break;
            // This continue belongs to the for loop, not to the switch: a value of any other kind
            // is passed over and the next key is tried.
            default: continue;
        }
        // Measured in bytes after trimming, for numbers on their decimal text: a serial number of
        // 123 is too short, 1234 is taken.
        if (candidate.size() < 4 || candidate.size() > 256) continue;
        // A serial such as "00000000" passes the length test but would give unrelated devices the
        // same identity. The placeholder words below are dropped for the same reason.
        if (std::all_of(candidate.begin(), candidate.end(), [](char c) { return c == '0'; })) continue;
        const std::string lower = text::ascii_lowercase(candidate);
        if (lower == "none" || lower == "null" || lower == "unknown") continue;
        values.push_back(std::move(candidate));
    }
}

// Walks the registry depth first, with the chain of parents in ancestors. At a whole-disk media
// node, the nearest storage ancestor that yields an identifier settles the identity, filed under
// the disk's BSD name. The vector is the same after the call as before it, and its pointers lead
// into the parsed listing, which must outlive the walk.
void walk_ioreg_identity_tree(const json::Value& node, std::vector<const json::Value*>& ancestors,
                              HardwareIdentityMap& map) {
    const auto whole = bool_field(node, "Whole");
    const auto object_class = string_field(node, "IOObjectClass");
    const auto bsd_name = string_field(node, "BSD Name");
    // The class is matched by its ending, so subclasses named after IOMedia pass too. A node
    // without the Whole key fails, as an empty optional does not equal true.
    if (whole == true && object_class && object_class->ends_with("Media") && bsd_name &&
        is_whole_disk_identifier(*bsd_name)) {
        // These nodes stand for the computer and not for a device in it. An identifier taken from
        // there or from above would be shared by its disks, so the climb ends here.
        static constexpr std::string_view kStops[] = {"IOPlatformExpertDevice", "IORegistryEntry", "AppleARMPE",
                                                      "IOResources"};
        static constexpr std::string_view kStorage[] = {"blockstorage", "nvme", "sata", "scsi", "usb", "sdxc", "ata"};
        // The storage words without "usb" and "sdxc": what such a node reports may belong to the
        // enclosure or the reader, not to the disk behind it.
        static constexpr std::string_view kDirect[] = {"blockstorage", "nvme", "sata", "scsi", "ata"};
        // The climb is limited to the 12 nearest ancestors, and step 0 is the direct parent at the
        // back of the vector.
        const std::size_t examined = std::min<std::size_t>(ancestors.size(), 12);
        for (std::size_t step = 0; step < examined; ++step) {
            const json::Value& ancestor = *ancestors[ancestors.size() - 1 - step];
            const std::string ancestor_class = string_field(ancestor, "IOObjectClass").value_or("");
            if (std::find(std::begin(kStops), std::end(kStops), ancestor_class) != std::end(kStops)) break;
            const std::string lower = text::ascii_lowercase(ancestor_class);
            auto matches = [&](std::span<const std::string_view> words) {
                return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(lower, w); });
            };
            if (!matches(kStorage)) continue;
            std::vector<std::string> values;
            collect_stable_registry_values(ancestor, values);
            const json::Value* characteristics = member(ancestor, "Device Characteristics");
            if (characteristics) collect_stable_registry_values(*characteristics, values);
            // The same serial often stands both on the node and in its characteristics. Sorted and
            // without repeats, the values give a digest that does not depend on which key or place
            // held them.
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
            // A storage node without a usable identifier does not end the climb; the next ancestor
            // is tried.
            if (values.empty()) continue;

            bool direct = false;
            if (matches(kDirect)) {
                std::vector<std::string> names;
                for (std::string_view key : {"Product Name", "USB Product Name", "IORegistryEntryName"})
                    if (auto name = string_field(ancestor, key)) names.push_back(*name);
                if (characteristics)
                    for (std::string_view key : {"Product Name", "USB Product Name"})
                        if (auto name = string_field(*characteristics, key)) names.push_back(*name);
                // One name that speaks of a reader, bridge, adapter or card slot is enough to make
                // this false, as the identifier may then be that of the box and not of the media
                // in it. With no names at all it stays true.
                direct = std::none_of(names.begin(), names.end(), [](const std::string& name) {
                    const std::string n = text::ascii_lowercase(name);
                    return contains(n, "reader") || contains(n, "bridge") || contains(n, "adapter") ||
                           contains(n, "card slot");
                });
            }
            // The size of the media goes into the digest, so a card of another size in the same
            // reader gives another hash.
            std::optional<std::uint64_t> capacity;
            if (const json::Value* size = member(node, "Size"); size && size->kind == json::Kind::Unsigned)
                capacity = size->unsigned_integer;
            if (auto hash = stable_media_identity_hash(platform_word, capacity, std::span<const std::string>(values)))
                map[*bsd_name] = IoregMediaIdentity{std::move(*hash), direct};
            // The nearest ancestor with usable values is final: the climb stops even if no hash
            // came of them.
            break;
        }
    }
    // Pushed only after the node was examined, so a media node is not its own ancestor. The pop at
    // the end restores the chain for its siblings.
    ancestors.push_back(&node);
    if (const json::Value* children = member(node, "IORegistryEntryChildren")) {
        if (children->kind == json::Kind::Object) {
            walk_ioreg_identity_tree(*children, ancestors, map);
        } else if (children->kind == json::Kind::Array) {
            for (const json::Value& child : children->items) walk_ioreg_identity_tree(child, ancestors, map);
        }
    }
    ancestors.pop_back();
}

// Takes one root node or an array of them; any other kind gives an empty map.
HardwareIdentityMap hardware_identity_hashes_from(const json::Value& listing) {
    HardwareIdentityMap map;
    std::vector<const json::Value*> ancestors;
    if (listing.kind == json::Kind::Array) {
        for (const json::Value& node : listing.items) walk_ioreg_identity_tree(node, ancestors, map);
    } else if (listing.kind == json::Kind::Object) {
        walk_ioreg_identity_tree(listing, ancestors, map);
    }
    return map;
}

// The hardware identities only add to what diskutil tells. When ioreg fails or its output does not
// convert, the map is empty and no error is raised, and macos_media_identity can still work from
// the disk's own record.
HardwareIdentityMap macos_hardware_identity_hashes(const Host& host) {
    tools::Invocation invocation;
    invocation.program = std::string(tools::ioreg_path);
    // -a writes a property list, -r shows the subtrees of the objects matched by -c, and -t adds
    // the path of parents above each. Without -t the walk would lack the ancestors it reads
    // identifiers from.
    invocation.args = {"-art", "-c", "IOMedia"};
    invocation.time_limit = host.time_limit;
    auto ran = host.tools->run(invocation);
    if (!ran || !ran->success()) return {};
    auto listing = plist_to_json(host, ran->stdout_bytes);
    if (!listing) return {};
    return hardware_identity_hashes_from(*listing);
}

// ---------------------------------------------------------------------------------------------
// Classification

namespace {

constexpr std::string_view kNotWhole = "macOS did not confirm a valid whole physical device";
constexpr std::string_view kFailing =
    "macOS reports that this media is failing, critical, or at predictive-failure risk. Do not run a direct "
    "full-device scan; create a fault-tolerant resumable image first";
constexpr std::string_view kNotDirect = "macOS did not confirm that this is a directly attached physical device";

// Each code but Unsupported has its own fixed text, and a text passed with it is ignored.
// Unsupported stands for several reasons, so its words come from the caller.
Classification result(DeviceAvailability code, std::string_view text = {}) {
    switch (code) {
        case DeviceAvailability::Ready:
            return {code, "Ready for read-only whole-device recovery and partition analysis"};
        case DeviceAvailability::NoMedia: return {code, "The reader is present, but macOS reports no media in it"};
        case DeviceAvailability::CapacityUnknown:
            return {code, "macOS could not determine this device's capacity, so raw recovery is disabled"};
        case DeviceAvailability::Offline:
            return {code, "macOS reports this device as offline. Reconnect it, then refresh"};
        case DeviceAvailability::Locked:
            return {code, "This device contains locked storage. Unlock it in macOS, then refresh"};
        case DeviceAvailability::Composite:
            return {code,
                    "This storage spans multiple physical media or a RAID set. Select one physical member outside the "
                    "composite set"};
        case DeviceAvailability::Virtual:
            return {code,
                    "This is a virtual or remotely presented disk, not one directly attached physical recovery source"};
        case DeviceAvailability::NoStableIdentity:
            return {code,
                    "macOS did not expose a stable media identifier. Recovery is disabled so a replaced disk cannot be "
                    "mistaken for the selected source"};
        case DeviceAvailability::Unsupported: break;
    }
    return {DeviceAvailability::Unsupported, std::string(text)};
}

// An explicit sign of a lock decides at once. Otherwise a volume is presumed locked when it is
// marked encrypted, is not reported as unlocked and has no mount point: Encrypted alone gives
// true, Encrypted with a MountPoint gives false.
bool entry_locked(const Record& entry) {
    if (bool_field(entry, "Locked") == true) return true;
    const auto unlocked = bool_field(entry, "APFSVolumeUnlocked");
    if (unlocked == false) return true;
    const bool encrypted = bool_field(entry, "Encrypted") == true || bool_field(entry, "Encryption") == true ||
                           bool_field(entry, "FileVault") == true;
    return encrypted && unlocked != true && !string_field(entry, "MountPoint");
}

}  // namespace

// The first test that fails names the reason, so the order is part of the result: a failing disk
// that is also locked is reported as failing. A disk is Ready only after passing all of them, with
// the word "physical" and a media identity.
Classification classify_macos_device_with_health_policy(std::string_view whole_disk_identifier, const Record& record,
                                                        std::optional<std::uint64_t> capacity, bool composite,
                                                        bool locked, const std::optional<std::string>& media_identity,
                                                        bool health_policy) {
    const auto identifier = string_field(record, "DeviceIdentifier");
    if (!identifier || *identifier != whole_disk_identifier || !is_whole_disk_identifier(whole_disk_identifier))
        return result(DeviceAvailability::Unsupported, kNotWhole);
    // Only an explicit false rejects the disk. A missing key passes, here as well as for
    // MediaPresent and DevicePresent.
    if (bool_field(record, "Whole") == false) return result(DeviceAvailability::Unsupported, kNotWhole);
    if (bool_field(record, "MediaPresent") == false) return result(DeviceAvailability::NoMedia);
    if (!capacity) return result(DeviceAvailability::CapacityUnknown);
    // Zero is a known size, unlike none above, and is reported as a reader without media.
    if (*capacity == 0) return result(DeviceAvailability::NoMedia);
    if (bool_field(record, "DevicePresent") == false) return result(DeviceAvailability::Offline);
    // With the policy off, a failing disk goes on through the remaining tests and can still come
    // out as Ready.
    if (health_policy && macos_reports_failing_health(record)) return result(DeviceAvailability::Unsupported, kFailing);
    if (locked) return result(DeviceAvailability::Locked);
    if (composite) return result(DeviceAvailability::Composite);
    const std::string kind = text::ascii_lowercase(string_field(record, "VirtualOrPhysical").value_or(""));
    auto protocol = string_field(record, "BusProtocol");
    if (!protocol) protocol = string_field(record, "Protocol");
    const std::string bus = text::ascii_lowercase(protocol.value_or(""));
    // Tested before the word "physical", so a disk that is reported as physical but attached over
    // iSCSI or Fibre Channel is still refused.
    if (kind == "virtual" || bool_field(record, "DiskImage") == true || contains(bus, "disk image") ||
        contains(bus, "iscsi") || contains(bus, "fibre channel"))
        return result(DeviceAvailability::Virtual);
    if (kind == "physical")
        return result(media_identity ? DeviceAvailability::Ready : DeviceAvailability::NoStableIdentity);
    // Reached when VirtualOrPhysical is missing or holds an unfamiliar word: a disk has to be
    // confirmed as physical, not merely not known to be virtual.
    return result(DeviceAvailability::Unsupported, kNotDirect);
}

// backing_identifier knows only the first physical store. A container over disk0s2 and disk1s2
// would count for disk0 alone, so the other stores are looked through to tie it to disk1 as well.
bool belongs_to(const Record& entry, std::string_view whole_disk) {
    if (backing_identifier(entry) == whole_disk) return true;
    for (const auto& store : physical_store_identifiers(entry))
        if (strip_partition_suffix(store) == whole_disk) return true;
    return false;
}

// One locked volume is enough to lock the whole disk, including an APFS volume on a synthesized
// disk, which belongs_to traces back through its store.
bool macos_locked_media(const Record& whole_disk, std::string_view identifier, const std::vector<Record>& inventory) {
    if (entry_locked(whole_disk)) return true;
    return std::any_of(inventory.begin(), inventory.end(),
                       [&](const Record& entry) { return belongs_to(entry, identifier) && entry_locked(entry); });
}

bool macos_composite_media(const Record& whole_disk, std::string_view identifier, const std::vector<Record>& inventory) {
    if (bool_field(whole_disk, "RAIDMaster") == true || bool_field(whole_disk, "RAIDSet") == true ||
        bool_field(whole_disk, "Fusion") == true)
        return true;
    // Catches members of a set by their content type, such as "Apple_RAID", when none of the flags
    // above is present.
    if (contains(text::ascii_lowercase(string_field(whole_disk, "Content").value_or("")), "raid")) return true;
    for (const Record& entry : inventory) {
        const auto stores = physical_store_identifiers(entry);
        // A single store is an ordinary APFS container. With the two stores disk0s2 and disk1s2,
        // this returns true for disk0 and for disk1, as neither holds the container alone.
        if (stores.size() < 2) continue;
        for (const auto& store : stores)
            if (strip_partition_suffix(store) == identifier) return true;
    }
    return false;
}

// A Yes from one key ends the search, while a No is kept only until a later key says otherwise:
// Encrypted false with FileVault "On" gives Yes. Without any usable value the state stays
// Undetermined.
EncryptionState macos_explicit_encryption_state(const Record& entry) {
    EncryptionState state = EncryptionState::Undetermined;
    for (std::string_view key : {"Encrypted", "Encryption", "FileVault"}) {
        const json::Value* value = member(entry, key);
        if (!value) continue;
        if (value->kind == json::Kind::Boolean) {
            if (value->boolean) return EncryptionState::Yes;
            state = EncryptionState::No;
        } else if (value->kind == json::Kind::String) {
            const std::string word = text::ascii_lowercase(text::trim(value->text));
            if (word.empty()) continue;
            if (word == "no" || word == "off" || word == "none" || word == "false" || word == "unencrypted" ||
                word == "fully decrypted") {
                state = EncryptionState::No;
            } else if (word == "unknown" || word == "not supported") {
                // Not the same as a No: the state found so far stays, which is Undetermined if no
                // key has answered yet.
                continue;
            } else {
                // Wording outside the two lists counts as encrypted, so an unfamiliar answer, or
                // one about a conversion still under way, errs on that side.
                return EncryptionState::Yes;
            }
        }
    }
    return state;
}

// False means only that no record said Yes; Undetermined entries do not show in it.
bool macos_contains_encrypted_volume(const Record& whole_disk, std::string_view identifier,
                                     const std::vector<Record>& inventory) {
    if (macos_explicit_encryption_state(whole_disk) == EncryptionState::Yes) return true;
    return std::any_of(inventory.begin(), inventory.end(), [&](const Record& entry) {
        return belongs_to(entry, identifier) && macos_explicit_encryption_state(entry) == EncryptionState::Yes;
    });
}

// True as soon as one entry other than the disk itself belongs to it, that is, when there was
// something beneath the disk to ask about encryption. What that entry says about encryption is not
// looked at.
bool macos_encryption_inventory_complete(std::string_view identifier, const std::vector<Record>& inventory) {
    return std::any_of(inventory.begin(), inventory.end(), [&](const Record& entry) {
        return string_field(entry, "DeviceIdentifier").value_or("") != identifier && belongs_to(entry, identifier);
    });
}

// Looks for the words anywhere in the SMART status, whatever the case. A missing status counts as
// not failing, just as "Verified" or "Not Supported" does.
bool macos_reports_failing_health(const Record& entry) {
    const std::string status = text::ascii_lowercase(text::trim(string_field(entry, "SMARTStatus").value_or("")));
    return contains(status, "failing") || contains(status, "failed") || contains(status, "critical") ||
           contains(status, "predictive failure");
}

}  // namespace oskavel_desktop::volumes::macos_inventory
