// The account an engine runs as when root starts it for someone else. The engines parse disks
// their requester may have crafted, so root gives them nothing of its own: they run as a system
// account of Oskavel's that owns nothing, belongs to no other group, and that no one logs in as.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace oskavel_core::engines {

struct EngineAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    bool operator==(const EngineAccount&) const = default;
};

// The set-up makes it (scripts/engine-account).
inline constexpr std::string_view engine_account_name = "oskavel-engine";

// The account in the texts of the user and group databases, or why it cannot serve, as the end of a
// sentence ("the account "oskavel-engine" does not exist"). It may not have the administrator's user
// or group ID, share either with another account, log in (its shell must be one that refuses), or
// take part in any group but its own, which has no member.
std::expected<EngineAccount, std::string> engine_account_in(std::string_view passwd, std::string_view group);

// The same from /etc/passwd and /etc/group, each required to be a regular file that only root can
// change: another source of accounts could give the engine someone's ID.
std::expected<EngineAccount, std::string> system_engine_account();

}  // namespace oskavel_core::engines
