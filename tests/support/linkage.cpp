#include "support/linkage.hpp"

#include "support/process.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace zirven_test {

void expect_needs_no_library(const std::filesystem::path& file)
{
#ifdef ZIRVEN_STATIC_LAUNCHER
    RunResult headers = run(command({"/usr/bin/readelf", "-h", "-l", "-d", "-W", file.string()}));
    ASSERT_EQ(headers.status, 0) << headers.err;
    // A position-independent executable, so that the kernel loads it at a
    // random address, but one without a loader or any library to load.
    EXPECT_NE(headers.out.find("DYN (Position-Independent Executable file)"), std::string::npos) << headers.out;
    EXPECT_EQ(headers.out.find("INTERP"), std::string::npos) << headers.out;
    EXPECT_EQ(headers.out.find("(NEEDED)"), std::string::npos) << headers.out;
#else
    RunResult ldd = run(command({"/usr/bin/ldd", file.string()}));
    ASSERT_EQ(ldd.status, 0) << ldd.err;
    std::istringstream lines(ldd.out);
    int libc = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (name == "libc.so.6")
            ++libc;
        else
            EXPECT_TRUE(name.rfind("linux-vdso.so", 0) == 0 || name.find("/ld-linux-x86-64.so") != std::string::npos)
                << line;
    }
    EXPECT_EQ(libc, 1) << ldd.out;
#endif
}

} // namespace zirven_test
