// Local users for tests that play a second user on the machine: an attacker
// who shares /tmp, or a victim whose files another user must not reach.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace zirven_test {

struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The local user name, made with useradd (no home, no login) when it is
// missing. Only root can do that, and only root can become another user:
// elsewhere, and where useradd fails, nothing, with the reason in why.
std::optional<TestUser> test_user(const std::string& name, std::string& why);

// In a child after fork: drops every group and becomes user. Returns false
// when the kernel refused; the child should then _exit.
bool become(const TestUser& user);

} // namespace zirven_test
