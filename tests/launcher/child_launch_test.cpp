// Starting the child: what the launcher reports when the program cannot start.
#include "child.h"
#include "state.h"
#include "support/launcher_state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

class ChildLaunch : public ::testing::Test {
protected:
    void SetUp() override { zirven_test::reset_launcher_state(); }
    void TearDown() override { zirven_test::reset_launcher_state(); }

    [[noreturn]] void launch(const std::string& program)
    {
        strcpy(launcher_state.child_program_path, program.c_str());
        char name[] = "launcher";
        char* argv[] = {name, nullptr};
        exit(launch_child_and_wait(1, argv));
    }

    zirven_test::ScratchDir dir_;
};

TEST_F(ChildLaunch, ProgramThatStaysBusyIsTriedAgainThenReported)
{
    // A descriptor open for writing, inherited by the child, keeps the
    // program busy through every attempt.
    std::string program = dir_ / "busy";
    zirven_test::write_file(program, zirven_test::read_file("/bin/true"));
    chmod(program.c_str(), 0755);
    int writer = open(program.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    EXPECT_EXIT(launch(program), ::testing::ExitedWithCode(2),
        "^Error, couldn't launch child \\(exec\\): Text file busy\n$");
    close(writer);
}

TEST_F(ChildLaunch, MissingProgramIsReportedWithTheSystemsText)
{
    // An empty entry stream leaves no program to run.
    EXPECT_EXIT(launch(""), ::testing::ExitedWithCode(2),
        "^Error, couldn't launch child \\(exec\\): No such file or directory\n$");
    EXPECT_EXIT(launch(dir_ / "absent"), ::testing::ExitedWithCode(2),
        "^Error, couldn't launch child \\(exec\\): No such file or directory\n$");
}

TEST_F(ChildLaunch, ProgramsExitCodePassesThrough)
{
    EXPECT_EXIT(launch("/bin/false"), ::testing::ExitedWithCode(1), "");
}

} // namespace
