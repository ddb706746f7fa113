/*
 * Holds allow-lists of mount options by filesystem type and checks listed words against them, and
 * implements running a disk tool and opening or examining a device node. A word is split at its
 * first "=" into a name and a value, then matched against the rules for every mount and those of
 * its type; what no rule covers is refused with a reason. The tool runner translates an Invocation
 * into a process command and its result into an Output, and the node class wraps open and lstat.
 * Nothing here keeps state between calls, so the calls need no order among themselves.
 */
#include "domain/volumes/tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string>

namespace oskavel_desktop::volumes::tools {

namespace process = oskavel_core::base::process;
namespace errors = oskavel_core::base::errors;
namespace files = oskavel_core::base::files;

namespace {

// An option as the listing shows it: "name" alone, or "name=" and a value of a kind: "#" a decimal
// number, "+" one that may be negative, "%" an octal mask of up to four digits, "^" a size (a
// number, then k, m or g, as in "logbsize=32k"), "*" a name (letters, digits, ".", "_", "-", "@"
// and ":", beginning with a letter or a digit, as a character set, a locale or a label is
// written), or the values allowed, each written out, between "|".
using Rule = std::string_view;

// Every type's: the rules of the mount itself, on Linux and on macOS.
constexpr Rule kMount[] = {"relatime", "strictatime", "nodiratime", "lazytime", "nosymfollow", "sync", "dirsync",
                           "iversion", "noiversion", "seclabel", "context=*", "fscontext=*", "defcontext=*",
                           "rootcontext=*", "noowners", "nobrowse"};
// A rule without "=" fits only the bare word and a rule with "=" only a word with a value. An
// option listed both ways, such as "barrier" and "barrier=1", therefore needs two entries.
constexpr Rule kExt[] = {
    "errors=continue|remount-ro|panic", "data=ordered|journal|writeback", "data_err=abort|ignore", "commit=#",
    "stripe=#", "resuid=#", "resgid=#", "barrier", "barrier=#", "nobarrier", "journal_checksum", "nojournal_checksum",
    "journal_async_commit", "journal_ioprio=#", "noload", "norecovery", "delalloc", "nodelalloc", "auto_da_alloc",
    "auto_da_alloc=#", "noauto_da_alloc", "min_batch_time=#", "max_batch_time=#", "inode_readahead_blks=#",
    "init_itable", "init_itable=#", "noinit_itable", "max_dir_size_kb=#", "dioread_nolock", "dioread_lock",
    "discard", "nodiscard", "user_xattr", "nouser_xattr", "acl", "noacl", "grpid", "bsdgroups", "nogrpid",
    "sysvgroups", "bsddf", "minixdf", "block_validity", "noblock_validity", "i_version", "dax",
    "dax=always|never|inode", "quota", "noquota", "usrquota", "grpquota", "prjquota", "jqfmt=vfsold|vfsv0|vfsv1",
    "prefetch_block_bitmaps", "no_prefetch_block_bitmaps", "mb_optimize_scan=#", "nombcache", "nouid32",
    "inlinecrypt", "nodioread_nolock", "sb=#", "debug"};
constexpr Rule kXfs[] = {
    "attr2", "noattr2", "inode32", "inode64", "logbufs=#", "logbsize=^", "allocsize=^", "largeio", "nolargeio",
    "noalign", "swalloc", "wsync", "discard", "nodiscard", "filestreams", "ikeep", "noikeep", "grpid", "bsdgroups",
    "nogrpid", "sysvgroups", "norecovery", "nouuid", "sunit=#", "swidth=#", "noquota", "quota", "usrquota", "uquota",
    "uqnoenforce", "qnoenforce", "grpquota", "gquota", "gqnoenforce", "prjquota", "pquota", "pqnoenforce", "dax",
    "dax=always|never|inode"};
// The whole filesystem only: a subvolume shows as a folder of it, which is not given back.
constexpr Rule kBtrfs[] = {
    "ssd", "nossd", "ssd_spread", "nossd_spread", "discard", "discard=sync|async", "nodiscard", "space_cache",
    "space_cache=v1|v2", "nospace_cache", "clear_cache", "subvolid=#", "subvol=/", "compress", "compress=*",
    "compress-force", "compress-force=*", "autodefrag", "noautodefrag", "flushoncommit", "noflushoncommit",
    "commit=#", "max_inline=^", "thread_pool=#", "user_subvol_rm_allowed", "degraded", "datacow", "nodatacow",
    "datasum", "nodatasum", "barrier", "nobarrier", "treelog", "notreelog", "acl", "noacl", "skip_balance",
    "rescan_uuid_tree", "norecovery", "usebackuproot", "nologreplay", "rescue=*", "fatal_errors=bug|panic",
    "enospc_debug", "noenospc_debug", "metadata_ratio=#"};
// Filesystems without owners of their own take them, and the files' modes, from the mount.
constexpr Rule kFat[] = {
    "uid=#", "gid=#", "umask=%", "fmask=%", "dmask=%", "allow_utime=%", "codepage=#", "iocharset=*",
    "shortname=lower|win95|winnt|mixed", "utf8", "uni_xlate", "nonumtail", "errors=continue|remount-ro|panic",
    "flush", "tz=UTC", "time_offset=+", "showexec", "usefree", "quiet", "sys_immutable", "discard", "nfs",
    "nfs=stale_rw|nostale_ro", "dos1xfloppy", "rodir", "check=relaxed|normal|strict|r|n|s", "dotsOK=yes|no",
    "nocase"};
constexpr Rule kExfat[] = {"uid=#", "gid=#", "umask=%", "fmask=%", "dmask=%", "allow_utime=%", "iocharset=*",
                           "errors=continue|remount-ro|panic", "discard", "keep_last_dots", "sys_tz",
                           "time_offset=+", "zero_size_dir"};
// The kernel's two NTFS drivers, which the name "ntfs" has meant in turn.
constexpr Rule kNtfs[] = {"uid=#", "gid=#", "umask=%", "fmask=%", "dmask=%", "iocharset=*", "nls=*", "utf8",
                          "sys_immutable", "discard", "force", "sparse", "hidden", "nohidden", "hide_dot_files",
                          "windows_names", "showmeta", "acl", "noacl", "prealloc", "nocase", "case_sensitive=*",
                          "disable_sparse=*", "show_sys_files=*", "errors=continue|recover|remount-ro",
                          "mft_zone_multiplier=#", "noacsrules"};
constexpr Rule kIso9660[] = {"norock", "nojoliet", "check=r|s|relaxed|strict", "map=n|o|a|off|normal|acorn",
                             "blocksize=#", "iocharset=*", "utf8", "uid=#", "gid=#", "mode=%", "dmode=%", "unhide",
                             "hide", "cruft", "showassoc", "nocompress", "session=#", "sbsector=#",
                             "overriderockperm"};
// "uid" and "gid" appear twice because one value can be of two kinds: "uid=1000" fits the first
// entry, "uid=forget" the second. The matcher tries every entry of a name before it refuses.
constexpr Rule kUdf[] = {"uid=#", "gid=#", "uid=forget|ignore", "gid=forget|ignore", "umask=%", "mode=%",
                         "dmode=%", "undelete", "unhide", "adinicb", "noadinicb", "shortad", "longad", "nostrict",
                         "iocharset=*", "utf8", "session=#", "anchor=#", "lastblock=#", "volume=#", "partition=#",
                         "fileset=#", "rootdir=#", "bs=#"};
// The driver's owners, masks and a few switches that change no more than names and permissions: not
// one that names a file, rewrites the volume (remove_hiberfile, recover) or reaches past the mount
// (fsname, ...).
constexpr Rule kNtfs3g[] = {"windows_names", "allow_other", "default_permissions", "big_writes", "permissions",
                            "inherit", "uid=#", "gid=#", "umask=%", "fmask=%", "dmask=%", "locale=*"};

// One row ties a type, compared in full and case-sensitively, to its rule table. The span only
// views the table, so the table must outlive the row, as the constants above do.
struct TypeRules {
    std::string_view type;
    std::span<const Rule> rules;
};
// The types given back with options of their own; any other only with the mount's rules.
constexpr TypeRules kTypes[] = {
    {"ext2", kExt},   {"ext3", kExt},     {"ext4", kExt},   {"xfs", kXfs},     {"btrfs", kBtrfs},
    {"vfat", kFat},   {"msdos", kFat},    {"exfat", kExfat}, {"ntfs3", kNtfs}, {"ntfs", kNtfs},
    {"udf", kUdf},    {"iso9660", kIso9660}, {ntfs3g_type, kNtfs3g},
};

bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// True for 1 to `most` characters, each between '0' and `highest`. An empty value fails, and so
// does a sign or a space. Only length and characters are checked, so no number is parsed and none
// can overflow.
bool digits(std::string_view value, std::size_t most, char highest = '9') {
    return !value.empty() && value.size() <= most &&
           std::all_of(value.begin(), value.end(), [&](char c) { return c >= '0' && c <= highest; });
}

// `kind` is what follows "=" in a rule. The one-character marks are tested first; anything else is
// read as a list of literal values, so a literal value equal to one of the marks could not be
// expressed.
bool value_fits(std::string_view kind, std::string_view value) {
    // Ten digits are enough for the largest 32-bit number, 4294967295.
    if (kind == "#") return digits(value, 10);
    // One leading minus is dropped before the digits are checked: "-90" passes, while "-" alone
    // leaves an empty value and fails, as does "--90".
    if (kind == "+") return digits(value.starts_with('-') ? value.substr(1) : value, 10);
    // "0022" passes; "0028" fails on the 8 and "00022" on its length.
    if (kind == "%") return digits(value, 4, '7');
    if (kind == "^") {
        // `value` is this function's own view, so shortening it leaves the caller's word whole. At
        // most one suffix goes: "32k" becomes "32" and passes, "k" becomes empty and fails, "32kk"
        // becomes "32k" and fails on the letter.
        if (!value.empty() && std::string_view("kKmMgG").find(value.back()) != std::string_view::npos)
            value.remove_suffix(1);
        return digits(value, 10);
    }
    if (kind == "*")
        return !value.empty() && value.size() <= 64 && (letter(value[0]) || digit(value[0])) &&
               std::all_of(value.begin(), value.end(), [](char c) {
                   // Commas, slashes, quotes, spaces and "=" are all refused here, so a value can
                   // neither start another option in a comma-separated list nor spell a path.
                   return letter(c) || digit(c) || c == '.' || c == '_' || c == '-' || c == '@' || c == ':';
               });
    // Walks the alternatives from left to right. For "ordered|journal|writeback" and the value
    // "journal", the first pass compares "ordered", drops it with its bar, and the second pass
    // matches. Whole alternatives are compared, so "journ" and "ordered|journal" both fail.
    for (std::string_view rest = kind;;) {
        const auto bar = rest.find('|');
        if (rest.substr(0, bar) == value) return true;
        if (bar == std::string_view::npos) return false;
        rest.remove_prefix(bar + 1);
    }
}

// The order of the values matters: the caller combines two results with std::max, so a better
// match must stay the larger value.
enum class Match { None, OtherValue, Allowed };

// Allowed as soon as one rule fits both name and value. A rule with the right name but an unfit
// value, or with a value where none belongs, is only remembered as OtherValue, since a later rule
// of the same name may still fit.
Match match(std::span<const Rule> rules, std::string_view name, std::optional<std::string_view> value) {
    Match found = Match::None;
    for (Rule rule : rules) {
        const auto equals = rule.find('=');
        if (rule.substr(0, equals) != name) continue;
        const bool takes_value = equals != std::string_view::npos;
        if (takes_value == value.has_value() && (!value || value_fits(rule.substr(equals + 1), *value)))
            return Match::Allowed;
        found = Match::OtherValue;
    }
    return found;
}

}  // namespace

// For ext4, "commit=17" gives no refusal, "commit=x" is refused for its value, and "foo" as an
// unknown option. An empty type equals no row of the type table, so such a volume gets only the
// mount's own rules.
std::optional<std::string> mount_option_refusal(std::string_view type, std::string_view word) {
    const std::string volumes = type.empty() ? std::string("volumes of a type not known") : std::string(type) + " volumes";
    const std::string unknown = "it is not one of the options Oskavel gives back to " + volumes;
    if (word.empty() || word.size() > 256) return unknown;
    const auto equals = word.find('=');
    const std::string_view name = word.substr(0, equals);
    // No value and an empty value are kept apart: "uid" leaves this unset, "uid=" sets it to an
    // empty view. Both are refused for their value where the rule is "uid=#".
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) value = word.substr(equals + 1);

    Match found = match(kMount, name, value);
    // The type's rules can only improve on the result of the mount's rules. A name known to either
    // table with an unfit value thus still gets the message about its value.
    for (const TypeRules& row : kTypes)
        if (row.type == type && found != Match::Allowed) found = std::max(found, match(row.rules, name, value));
    if (found == Match::Allowed) return std::nullopt;
    if (found == Match::OtherValue) return "its value is not one Oskavel gives back to " + volumes;
    return unknown;
}

bool mount_option_word(std::string_view type, std::string_view word) { return !mount_option_refusal(type, word); }

// Neither "-" nor "," is accepted, so the word cannot be taken for a command-line switch or a list
// of types. The "." is needed for "fuseblk.ntfs3g".
bool filesystem_type_word(std::string_view word) {
    return !word.empty() && word.size() <= 64 && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
}

// Only a failure of the run itself becomes an error. A nonzero exit or a timeout comes back as an
// Output, so callers must ask success() as well.
IoResult<Output> ProcessToolRunner::run(const Invocation& invocation) {
    process::Command command;
    command.program = invocation.program;
    command.args = invocation.args;
    if (invocation.input) command.stdin_source = process::Bytes{*invocation.input};
    // The caller's descriptor is handed over as number 3 in the tool and stays the caller's to
    // close.
    if (invocation.directory_fd) command.pass_fds.push_back({*invocation.directory_fd, 3});
    // A tool that forks helpers must not leave them behind when it is killed at its limit.
    command.own_process_group = true;
    std::optional<process::Deadline> deadline;
    // A limit of zero, the Invocation's default, sets no deadline, so the tool may then run
    // without end. The steady clock keeps changes of the system time from moving the deadline.
    if (invocation.time_limit.count() > 0) deadline = std::chrono::steady_clock::now() + invocation.time_limit;
    auto ran = process::run(std::move(command), deadline);
    if (!ran) return errors::fail(std::move(ran.error()));
    Output output;
    output.status = ran->status;
    output.stdout_bytes = std::move(ran->stdout_bytes);
    output.stderr_bytes = std::move(ran->stderr_bytes);
    output.timed_out = ran->timed_out;
    return output;
}

IoResult<files::UniqueFd> DirectDeviceNodes::open_read_only(const std::string& path) {
    // c_str() is read up to the first NUL, so without this check a path with one inside would open
    // a shorter, different path.
    if (path.find('\0') != std::string::npos)
        return errors::fail(errors::make(errors::IoErrorKind::InvalidInput, "path contains a NUL byte"));
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor from passing to programs started while it is open. A call
        // interrupted by a signal is simply made again.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errors::fail_errno(errno);
    return files::UniqueFd(fd);
}

IoResult<void> DirectDeviceNodes::examine(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return errors::fail(errors::make(errors::IoErrorKind::InvalidInput, "path contains a NUL byte"));
    struct stat status {};
    // lstat does not follow a final symbolic link, so a link whose target is gone still counts as
    // present.
    if (::lstat(path.c_str(), &status) != 0) return errors::fail_errno(errno);
    return {};
}

// Each call makes new objects, which copies of the returned Host then share. The time limit keeps
// the struct's default of 120 seconds.
Host system_host() {
    Host host;
    host.tools = std::make_shared<ProcessToolRunner>();
    host.nodes = std::make_shared<DirectDeviceNodes>();
    return host;
}

std::string time_limit_text(const Invocation& invocation) {
    // The cast drops fractions: 2500 ms reads "2 seconds", and a limit under one second reads "0
    // seconds".
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(invocation.time_limit).count();
    std::string name = invocation.program;
    // Keeps what follows the last slash, so "/usr/sbin/diskutil" is named "diskutil"; a name
    // without a slash stays whole.
    if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    return name + " did not finish within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace oskavel_desktop::volumes::tools
