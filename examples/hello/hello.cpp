// Shows where it runs: a launcher unpacked it, with lib/libgreet.so beside
// it, into a directory of its own.
#include "greet.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

const char* environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "(not set)";
}

} // namespace

int main(int argc, char** argv)
{
    std::printf("%s\n", greeting("world").c_str());
    for (int i = 0; i < argc; ++i)
        std::printf("argv[%d] = %s\n", i, argv[i]);
    std::printf("ZIRVEN_ONEFILE_DIRECTORY = %s\n", environment("ZIRVEN_ONEFILE_DIRECTORY"));
    std::printf("ZIRVEN_ORIGINAL_ARGV0 = %s\n", environment("ZIRVEN_ORIGINAL_ARGV0"));
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    std::printf("running from %s\n", error ? "(unknown)" : self.parent_path().c_str());
    return 0;
}
