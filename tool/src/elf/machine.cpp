#include "zirven/elf/machine.hpp"

#include "zirven/system/error.hpp"
#include "zirven/system/formatting.hpp"
#include "zirven/system/posix_io.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>

namespace zirven {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view X86_64_DIRS[] = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64",
                                            "/usr/lib64", "/lib", "/usr/lib"};
constexpr std::string_view AARCH64_DIRS[] = {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib64",
                                             "/usr/lib64", "/lib", "/usr/lib"};

// glibc's dl-cache.h: FLAG_ELF_LIBC6 with FLAG_X8664_LIB64 or FLAG_AARCH64_LIB64.
constexpr std::int32_t CACHE_ELF_LIBC6 = 0x0003;

// Constant-initialized: profiles are read during other units' static initialization.
constexpr MachineProfile PROFILES[] = {
    {Machine::x86_64, EM_X86_64, "lib/x86_64-linux-gnu", "x86_64", "ld-linux-x86-64.so.2", X86_64_DIRS,
     "/usr/lib/x86_64-linux-gnu/gconv", "ld-musl-x86_64.so.1", CACHE_ELF_LIBC6 | 0x0300},
    {Machine::aarch64, EM_AARCH64, "lib/aarch64-linux-gnu", "aarch64", "ld-linux-aarch64.so.1", AARCH64_DIRS,
     "/usr/lib/aarch64-linux-gnu/gconv", "ld-musl-aarch64.so.1", CACHE_ELF_LIBC6 | 0x0a00},
};

} // namespace

const MachineProfile& machine_profile(Machine machine)
{
    return machine == Machine::aarch64 ? PROFILES[1] : PROFILES[0];
}

const MachineProfile* profile_of_elf(std::uint16_t e_machine)
{
    for (const MachineProfile& profile : PROFILES)
        if (profile.e_machine == e_machine)
            return &profile;
    return nullptr;
}

Machine this_machine()
{
#if defined(__aarch64__)
    return Machine::aarch64;
#else
    return Machine::x86_64;
#endif
}

std::string_view machine_name(Machine machine)
{
    return machine == Machine::aarch64 ? "aarch64" : "x86_64";
}

std::optional<Machine> machine_of_elf(std::uint16_t e_machine)
{
    switch (e_machine) {
    case EM_X86_64:
        return Machine::x86_64;
    case EM_AARCH64:
        return Machine::aarch64;
    default:
        return std::nullopt;
    }
}

std::string elf_machine_text(std::uint16_t e_machine)
{
    if (std::optional<Machine> machine = machine_of_elf(e_machine))
        return std::string(machine_name(*machine));
    return "ELF machine " + std::to_string(e_machine);
}

std::optional<std::uint16_t> elf_machine_of_file(const fs::path& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        throw_system_error("cannot read " + in_quotes(path), errno);
    // e_ident and e_type come before e_machine in 32-bit and 64-bit headers alike.
    std::array<unsigned char, EI_NIDENT + 4> header{};
    std::size_t got = 0;
    while (got < header.size()) {
        ssize_t n = read_some(fd.get(), std::as_writable_bytes(std::span(header).subspan(got)));
        if (n < 0)
            throw_system_error("cannot read " + in_quotes(path), errno);
        if (n == 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    if (std::memcmp(header.data(), ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    const unsigned char low = header[EI_NIDENT + 2], high = header[EI_NIDENT + 3];
    return header[EI_DATA] == ELFDATA2MSB ? static_cast<std::uint16_t>(low << 8 | high)
                                          : static_cast<std::uint16_t>(high << 8 | low);
}

std::optional<Machine> machine_for_main(const fs::path& main_file, const std::string& main_path,
                                        std::optional<Machine> arch)
{
    const std::optional<std::uint16_t> e_machine = elf_machine_of_file(main_file);
    if (!e_machine)
        return arch;
    const std::optional<Machine> own = machine_of_elf(*e_machine);
    if (!own && !arch)
        throw Error("--main " + in_quotes(main_path) + " is a program for " + elf_machine_text(*e_machine) +
                    ", which zirven has no launcher for; --arch x86_64 or --arch aarch64 names the machine it "
                    "runs on all the same");
    if (own && arch && *own != *arch)
        throw Error("--arch " + std::string(machine_name(*arch)) + " contradicts --main " + in_quotes(main_path) +
                    ", an " + std::string(machine_name(*own)) + " program");
    return own ? own : arch;
}

} // namespace zirven
