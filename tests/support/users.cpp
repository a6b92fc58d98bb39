/*
 * Finds a local account by name and, when run as root, adds a missing one with useradd; a forked
 * child can then switch to it for good.
 */
#include "support/users.hpp"

#include "support/process.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace zirven_test {

namespace {

std::optional<TestUser> look_up(const std::string& name)
{
    const passwd* entry = getpwnam(name.c_str());
    if (entry == nullptr)
        return std::nullopt;
    return TestUser{name, entry->pw_uid, entry->pw_gid};
}

} // namespace

std::optional<TestUser> test_user(const std::string& name, std::string& why)
{
    if (geteuid() != 0) {
        why = "a second local user needs root (useradd, setuid)";
        return std::nullopt;
    }
    if (auto user = look_up(name))
        return user;
    // Concurrent test programs may add the same user: whichever loses finds
    // it made by the other.
    RunResult added =
        run({"useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name});
    if (auto user = look_up(name))
        return user;
    why = "useradd " + name + " failed (status " + std::to_string(added.status) + "): " + added.err;
    return std::nullopt;
}

bool become(const TestUser& user)
{
    // Groups go first: once setuid has given up root, setgroups and setgid would be refused.
    // Called as root, setuid sets the real, effective and saved ids, so there is no way back.
    return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0 && geteuid() == user.uid;
}

} // namespace zirven_test
