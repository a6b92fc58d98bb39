// The failure reporters: their text, stream and exit status.
#include "report.h"
#include "state.h"
#include "support/launcher_state.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using testing::ExitedWithCode;

// Checks what the launcher's failure reporters write, on which stream, and with which exit status.
// Each reporter runs in the statement of an EXPECT_EXIT, in a child process, so one that ends the
// process does not end the tests. The fixture resets the shared launcher state around each test,
// since the open error takes its path from there.
class Report : public testing::Test {
protected:
    void SetUp() override { zirven_test::reset_launcher_state(); }
    void TearDown() override { zirven_test::reset_launcher_state(); }
};

TEST_F(Report, OsErrorWritesOneLineOnStandardErrorAndReturns)
{
    // The exit(0) is reached only when both calls return, so status 0 proves that they do. Eq
    // compares the whole output, where a plain string would be searched for as a regular
    // expression.
    EXPECT_EXIT(
        {
            zirven_test::keep_only_stderr();
            report_os_error("fchmod", EPERM);
            report_os_error("Error, couldn't launch child (exec)", ENOENT);
            exit(0);
        },
        ExitedWithCode(0),
        testing::Eq("fchmod: Operation not permitted\n"
                    "Error, couldn't launch child (exec): No such file or directory\n"));
}

TEST_F(Report, MessageGoesToStandardOutputWithStatus2)
{
    EXPECT_EXIT(
        {
            zirven_test::keep_only_stdout();
            exit_with_message(MESSAGE_BAD_DATA);
        },
        ExitedWithCode(2), testing::Eq("Error, couldn't decode attached data.\n"));
    EXPECT_EXIT(
        {
            zirven_test::keep_only_stdout();
            exit_with_message(MESSAGE_NO_MEMORY);
        },
        ExitedWithCode(2), testing::Eq("Error, couldn't allocate memory.\n"));
}

TEST_F(Report, OpenErrorNamesTheTargetPathOnStandardError)
{
    strcpy(launcher_state.target_path, "/tmp/onefile_1_2_3/lib/libx.so");
    EXPECT_EXIT(
        {
            zirven_test::keep_only_stderr();
            exit_with_open_error();
        },
        ExitedWithCode(2), testing::Eq("Error, failed to open '/tmp/onefile_1_2_3/lib/libx.so' for writing.\n"));
}

TEST_F(Report, UnpackErrorCarriesTheCurrentErrorNumber)
{
    // errno is set as the last step before the call, since the calls that choose the stream may
    // change it.
    EXPECT_EXIT(
        {
            zirven_test::keep_only_stderr();
            errno = ENOSPC;
            exit_with_unpack_error();
        },
        ExitedWithCode(2), testing::Eq("Error, couldn't unpack file to target path.: No space left on device\n"));
}

} // namespace
