/*
 * Feeds passwd and group databases, written as text, to engine_account_in and checks whether the
 * engine's account is accepted or refused. A table holds one variation per row, and a single loop
 * compares either the returned IDs or the exact refusal text. Since the databases are plain
 * strings, no such account has to exist on the machine running the tests.
 */
#include "engines/account.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using oskavel_core::engines::EngineAccount;
using oskavel_core::engines::engine_account_in;

// The databases as the set-up leaves them, and the ways an account of that name can fail to be one
// that owns nothing of anyone's: each case changes one thing.
TEST(EngineAccount, ServesOnlyAsAnAccountOfItsOwn) {
    const std::string users = "root:x:0:0:root:/root:/bin/bash\n"
                              "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n";
    // User ID 999 and group ID 995 are what the accepting cases must return. Neither appears in
    // the root or alice lines, so a shared ID arises only where a case puts one in.
    const std::string own = "oskavel-engine:x:999:995:Oskavel recovery engines:/nonexistent:/usr/sbin/nologin\n";
    const std::string groups = "root:x:0:\ndisk:x:6:alice\nalice:x:1000:\noskavel-engine:x:995:\n";
    struct Case {
        std::string name;
        std::string passwd;
        std::string group;
        std::string refusal;  // empty: the account serves
    };
    const std::string account = "the account \"oskavel-engine\"";
    // A duplicate is refused even when both lines are identical. In the disk2 case the account is
    // second in "alice,oskavel-engine", so the member list has to be split at commas.
    const std::vector<Case> cases = {
        {"as the set-up makes it", users + own, groups, ""},
        {"its group naming it, malformed lines and a lookup line", "+::::::\nbroken line\n" + users + own,
         "root:x:0:\noskavel-engine:x:995:oskavel-engine\n", ""},
        {"missing", users, groups, account + " does not exist"},
        {"listed twice", users + own + own, groups, account + " is listed more than once"},
        {"the administrator's user ID", users + "oskavel-engine:x:0:995::/:/usr/sbin/nologin\n", groups,
         account + " has the administrator's user or group ID"},
        {"the administrator's group", users + "oskavel-engine:x:999:0::/:/usr/sbin/nologin\n", groups,
         account + " has the administrator's user or group ID"},
        {"a login user's ID", users + "oskavel-engine:x:1000:995::/:/usr/sbin/nologin\n", groups,
         account + " shares its user ID with the account \"alice\""},
        {"a login user's group", users + "oskavel-engine:x:999:1000::/:/usr/sbin/nologin\n", groups,
         account + " shares its group with the account \"alice\""},
        {"a login shell", users + "oskavel-engine:x:999:995::/:/bin/sh\n", groups,
         account + " can log in (its shell is \"/bin/sh\")"},
        {"in another group", users + own, groups + "disk2:x:7:alice,oskavel-engine\n",
         account + " also belongs to the group \"disk2\""},
        {"its group shared", users + own, "oskavel-engine:x:995:alice\n",
         account + "'s group \"oskavel-engine\" has the member \"alice\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = engine_account_in(c.passwd, c.group);
        if (c.refusal.empty()) {
            // The assertion ends the test on a refusal, before the result is dereferenced.
            ASSERT_TRUE(found) << found.error();
            EXPECT_EQ(*found, (EngineAccount{999, 995}));
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), c.refusal);
        }
    }
}

}  // namespace
