// The walk from "/" that clean and extract share, against a FUSE file
// system: its process reports whatever owners it likes (bindfs
// --force-user=victim over a directory of the attacker's passes every
// ownership check), so no directory on such a file system is trusted.
#include "support/blob_builder.hpp"
#include "support/tool_fixtures.hpp"
#include "support/users.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zirven_test {
namespace {

struct FuseCase {
    const char* label;
    // The tool's arguments for a file system mounted at mounted, and the
    // directory that its refusal names.
    std::function<std::vector<std::string>(const fs::path& blob, const fs::path& mounted)> arguments;
    std::function<fs::path(const fs::path& mounted)> target;
    const char* refusal;
};

const FuseCase FUSE_CASES[] = {
    {"clean_the_mounted_directory",
     [](const fs::path&, const fs::path& mounted) { return std::vector<std::string>{"clean", mounted.string()}; },
     [](const fs::path& mounted) { return mounted; }, "not cleaning"},
    {"clean_a_cache_below_it",
     [](const fs::path&, const fs::path& mounted) {
         return std::vector<std::string>{"clean", "--cache", (mounted / "cache").string()};
     },
     [](const fs::path& mounted) { return mounted / "cache"; }, "not cleaning"},
    {"extract_below_it",
     [](const fs::path& blob, const fs::path& mounted) {
         return std::vector<std::string>{"extract", blob.string(), (mounted / "out/bin").string()};
     },
     [](const fs::path& mounted) { return mounted / "out/bin"; }, "refusing directory"},
};

using zirven_test::PrintTo;

class TrustedWalkOnFuse : public testing::TestWithParam<FuseCase> {
protected:
    void SetUp() override
    {
        std::string why;
        other_ = test_user("zirven-other", why);
        if (!other_)
            GTEST_SKIP() << why;
        if (access("/usr/bin/bindfs", X_OK) != 0)
            GTEST_SKIP() << "bindfs is not installed (make test installs it)";
        // The attacker's directory, shown as the victim's (this process's
        // user) through the mount.
        fs::create_directories(theirs_ / "cache");
        for (const fs::path& directory : {theirs_, theirs_ / "cache"})
            ASSERT_EQ(lchown(directory.c_str(), other_->uid, other_->gid), 0);
        fs::create_directory(mounted_);
        RunResult mount = run(command({"/usr/bin/bindfs", "--force-user=" + std::to_string(getuid()),
                                       "--force-group=" + std::to_string(getgid()), "--perms=go-w", theirs_.string(),
                                       mounted_.string()}));
        if (mount.status != 0)
            GTEST_SKIP() << "bindfs cannot mount here: " << mount.err;
        mounted_now_ = true;
        struct stat status {};
        ASSERT_EQ(stat((mounted_ / "cache").c_str(), &status), 0);
        ASSERT_EQ(status.st_uid, getuid()) << "the mount does not pass the directory off as the user's";
    }

    void TearDown() override
    {
        if (mounted_now_) {
            RunResult unmount = run(command({"/bin/umount", mounted_.string()}));
            EXPECT_EQ(unmount.status, 0) << unmount.err;
        }
    }

    std::optional<TestUser> other_;
    ScratchDir scratch_;
    const fs::path theirs_ = scratch_ / "theirs";
    const fs::path mounted_ = scratch_ / "mounted";
    bool mounted_now_ = false;
};

TEST_P(TrustedWalkOnFuse, IsRefusedInOneLineAndNothingIsWritten)
{
    const FuseCase& c = GetParam();
    const fs::path blob = scratch_ / "app.blob";
    write_file(blob, blob_of_stream(file_entry("run", 1, "#!/bin/sh\n") + STREAM_END));
    const std::vector<std::string> before = list_dir(theirs_);
    RunResult result = run_zirven(c.arguments(blob, mounted_), scratch_.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zirven: error: " + std::string(c.refusal) + " '" + c.target(mounted_).string() + "': '" +
                              mounted_.string() +
                              "' is on a FUSE file system, whose owners the kernel does not vouch for\n");
    EXPECT_EQ(list_dir(theirs_), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedWalkOnFuse, testing::ValuesIn(FUSE_CASES), CaseLabel());

} // namespace
} // namespace zirven_test
