/*
 * Finds the engine's system account in the texts of the user and group databases and refuses it
 * unless it stands apart from the other accounts. system_engine_account reads both files through
 * read_root_file and hands their texts to engine_account_in, which parses them with entries and
 * checks one rule after another, returning the first failure as text. The parsed entries are views
 * into those texts, so the texts must outlive them; the result holds only two numbers.
 */
#include "engines/account.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "base/files.hpp"

namespace oskavel_core::engines {

namespace {

// An empty text gives one empty part and adjacent separators give empty parts, so a line's field
// count is exact: a::b has three.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::optional<std::uint32_t> number(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole field must be digits that fit 32 bits: 12x stops early, and 4294967296 overflows.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The entries of a database with `fields` fields and a numeric ID in the third; other lines (blank,
// comments, the "+" and "-" lines of older lookups, anything malformed) name no one the kernel knows.
struct Entry {
    std::string_view name;
    std::uint32_t id;
    std::vector<std::string_view> fields;
};
std::vector<Entry> entries(std::string_view database, std::size_t fields) {
    std::vector<Entry> found;
    for (std::string_view line : split(database, '\n')) {
        if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') continue;
        auto parts = split(line, ':');
        if (parts.size() != fields || parts[0].empty()) continue;
        // The initialisers run from left to right, so the name is taken before the parts are moved
        // away.
        if (auto id = number(parts[2])) found.push_back({parts[0], *id, std::move(parts)});
    }
    return found;
}

// Any other shell, an empty field included, counts as one that allows a login.
bool refuses_login(std::string_view shell) {
    return shell == "/usr/sbin/nologin" || shell == "/sbin/nologin" || shell == "/bin/false" ||
           shell == "/usr/bin/false";
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::expected<std::string, std::string> read_root_file(const char* path) {
    auto opened = base::files::open_no_follow(path);
    if (!opened) return std::unexpected(std::string(path) + " could not be read (" + opened.error().message + ")");
    // The checks use the status that came with the opened file, not a second look at the path,
    // which could by then name another file.
    const struct stat& status = opened->status;
    if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(std::string(path) + " is not a file that only the administrator can change");
    auto bytes = base::files::read_to_end(opened->fd.get(), std::size_t{64} << 20);
    if (!bytes) return std::unexpected(std::string(path) + " could not be read (" + bytes.error().message + ")");
    return std::move(*bytes);
}

}  // namespace

std::expected<EngineAccount, std::string> engine_account_in(std::string_view passwd, std::string_view group) {
    const std::string account = "the account " + quoted(engine_account_name);
    const auto users = entries(passwd, 7);
    const auto named = [](const Entry& e) { return e.name == engine_account_name; };
    const auto own = std::find_if(users.begin(), users.end(), named);
    if (own == users.end()) return std::unexpected(account + " does not exist");
    if (std::count_if(users.begin(), users.end(), named) > 1)
        return std::unexpected(account + " is listed more than once");
    // entries checks only the third field as a number, so the group ID in the fourth is parsed
    // here.
    const auto gid = number(own->fields[3]);
    if (!gid) return std::unexpected(account + " has no group ID");
    if (own->id == 0 || *gid == 0) return std::unexpected(account + " has the administrator's user or group ID");
    for (const Entry& other : users) {
        if (&other == &*own) continue;
        if (other.id == own->id)
            return std::unexpected(account + " shares its user ID with the account " + quoted(other.name));
        // A malformed group ID parses to nothing, which never equals the engaged gid.
        if (number(other.fields[3]) == gid)
            return std::unexpected(account + " shares its group with the account " + quoted(other.name));
    }
    if (!refuses_login(own->fields[6]))
        return std::unexpected(account + " can log in (its shell is " + quoted(own->fields[6]) + ")");
    for (const Entry& listed : entries(group, 4)) {
        for (std::string_view member : split(listed.fields[3], ',')) {
            // A group without members still splits into one empty part.
            if (member.empty()) continue;
            // The account may be listed in its own group; with group ID 990, a line ending
            // 990:alice is refused below for alice.
            if (member == engine_account_name && listed.id != *gid)
                return std::unexpected(account + " also belongs to the group " + quoted(listed.name));
            if (listed.id == *gid && member != engine_account_name)
                return std::unexpected(account + "'s group " + quoted(listed.name) + " has the member " +
                                       quoted(member));
        }
    }
    return EngineAccount{static_cast<uid_t>(own->id), static_cast<gid_t>(*gid)};
}

std::expected<EngineAccount, std::string> system_engine_account() {
    auto passwd = read_root_file("/etc/passwd");
    if (!passwd) return std::unexpected(std::move(passwd.error()));
    auto group = read_root_file("/etc/group");
    if (!group) return std::unexpected(std::move(group.error()));
    return engine_account_in(*passwd, *group);
}

}  // namespace oskavel_core::engines
