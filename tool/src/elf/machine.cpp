/*
 * Keeps one constant table of the machines that launchers exist for and answers lookups in it by
 * name, by ELF machine number and by the machine the tool was compiled for. A Machine is a row
 * index into that table, so the order of the rows decides its value, the order of listings and the
 * fallback. The functions at the end read the machine number from a file's header, and
 * machine_for_main weighs it against the machine asked for.
 */
#include "zirven/elf/machine.hpp"

#include "zirven/system/error.hpp"
#include "zirven/system/file_start.hpp"
#include "zirven/system/formatting.hpp"
#include "zirven/system/posix_io.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>

namespace zirven {
namespace fs = std::filesystem;

// What each machine's own file (machine_<name>.cpp) gives its row.
const MachineCode& machine_code_x86_64();
// The rows hold only the addresses of these functions, which keeps the table a compile-time
// constant; the functions run when code() is called.
const MachineCode& machine_code_aarch64();

namespace {

constexpr std::string_view X86_64_DIRS[] = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64",
                                            "/usr/lib64", "/lib", "/usr/lib"};
constexpr std::string_view AARCH64_DIRS[] = {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib64",
                                             "/usr/lib64", "/lib", "/usr/lib"};
// glibc knows no glibc-hwcaps level for aarch64 up to 2.41.
constexpr std::string_view X86_64_HWCAPS[] = {"x86-64-v4", "x86-64-v3", "x86-64-v2"};
constexpr std::string_view X86_64_LEGACY[] = {"tls", "x86_64", "haswell", "xeon_phi", "avx512_1"};
constexpr std::string_view AARCH64_LEGACY[] = {"tls", "aarch64", "atomics"};

// glibc's dl-cache.h: FLAG_ELF_LIBC6 with FLAG_X8664_LIB64 or FLAG_AARCH64_LIB64.
constexpr std::int32_t CACHE_ELF_LIBC6 = 0x0003;

// The machines. A new one is a row here, its machine_<name>.cpp (declared
// above) and its template in the top CMakeLists.txt (README, Layout).
constexpr MachineProfile ROWS[] = {
    {.name = "x86_64",
     .e_machine = EM_X86_64,
     .template_name = "zirven-launcher-template",
     .multiarch = "x86_64-linux-gnu",
     .lib = "lib/x86_64-linux-gnu",
     .platform = "x86_64",
     .loader = "ld-linux-x86-64.so.2",
     .default_dirs = X86_64_DIRS,
     .gconv_dir = "/usr/lib/x86_64-linux-gnu/gconv",
     .musl_loader = "ld-musl-x86_64.so.1",
     .cache_flags = CACHE_ELF_LIBC6 | 0x0300,
     .hwcaps_levels = X86_64_HWCAPS,
     .legacy_names = X86_64_LEGACY,
     .code = machine_code_x86_64},
    {.name = "aarch64",
     .e_machine = EM_AARCH64,
     .template_name = "zirven-launcher-template-aarch64",
     .multiarch = "aarch64-linux-gnu",
     .lib = "lib/aarch64-linux-gnu",
     .platform = "aarch64",
     .loader = "ld-linux-aarch64.so.1",
     .default_dirs = AARCH64_DIRS,
     .gconv_dir = "/usr/lib/aarch64-linux-gnu/gconv",
     .musl_loader = "ld-musl-aarch64.so.1",
     .cache_flags = CACHE_ELF_LIBC6 | 0x0a00,
     .hwcaps_levels = {},
     .legacy_names = AARCH64_LEGACY,
     .code = machine_code_aarch64},
};

} // namespace

// Numbers the rows by position, so x86_64 becomes 0 and aarch64 becomes 1; Machine::profile uses
// that number as its index.
struct MachineRows {
    // The rows, each knowing which it is.
    static constexpr std::array<MachineProfile, std::size(ROWS)> keyed()
    {
        std::array<MachineProfile, std::size(ROWS)> table{};
        for (std::size_t i = 0; i < table.size(); ++i) {
            table[i] = ROWS[i];
            // Set after the row is copied, as the copy would overwrite it.
            table[i].machine = Machine(i);
        }
        return table;
    }
};

namespace {

// Constant-initialized: profiles are read during other units' static
// initialization.
constexpr std::array<MachineProfile, std::size(ROWS)> TABLE = MachineRows::keyed();

} // namespace

// The index is not checked, so a Machine must have come from a row of this table.
const MachineProfile& Machine::profile() const noexcept
{
    return TABLE[row_];
}

// The table has static storage, so the span and pointers to its rows stay valid for the whole run.
std::span<const MachineProfile> machine_table()
{
    return TABLE;
}

std::vector<Machine> machines()
{
    std::vector<Machine> all;
    for (const MachineProfile& row : TABLE)
        all.push_back(row.machine);
    return all;
}

// Moves one machine to the front and leaves the others in table order: from a, b, c with c first
// comes c, a, b.
std::vector<Machine> machines_from(Machine first)
{
    std::vector<Machine> all = machines();
    const auto at = std::find(all.begin(), all.end(), first);
    // Rotating only up to the place after first is what keeps the later rows still. It needs first
    // to be in the list, since at + 1 would otherwise pass the end.
    std::rotate(all.begin(), at, at + 1);
    return all;
}

const MachineProfile& machine_profile(Machine machine)
{
    return machine.profile();
}

// Returns a pointer into the table, or null for a machine without a row.
const MachineProfile* profile_of_elf(std::uint16_t e_machine)
{
    for (const MachineProfile& profile : TABLE)
        if (profile.e_machine == e_machine)
            return &profile;
    return nullptr;
}

// Each machine's own file sets compiled_for from the compiler's target, so a match names the
// machine this tool itself was built for.
Machine this_machine()
{
    for (const MachineProfile& row : TABLE)
        if (row.code().compiled_for)
            return row.machine;
    // A tool compiled for a machine without a row packs for the first.
    return TABLE[0].machine;
}

std::string_view machine_name(Machine machine)
{
    return machine->name;
}

// The whole name must match, including case; an unknown one gives no value rather than an error.
std::optional<Machine> machine_named(std::string_view name)
{
    for (const MachineProfile& row : TABLE)
        if (row.name == name)
            return row.machine;
    return std::nullopt;
}

// Puts the prefix before each name and uses last in place of the final comma: "--arch " and " or "
// give "--arch x86_64 or --arch aarch64". A table of one row would get no separator, because the
// first row is tested first.
std::string machine_names(std::string_view prefix, std::string_view last)
{
    std::string text;
    for (std::size_t i = 0; i < TABLE.size(); ++i)
        text.append(i == 0 ? "" : i + 1 == TABLE.size() ? last : ", ").append(prefix).append(TABLE[i].name);
    return text;
}

std::optional<Machine> machine_of_elf(std::uint16_t e_machine)
{
    if (const MachineProfile* row = profile_of_elf(e_machine))
        return row->machine;
    return std::nullopt;
}

// For messages, so it has an answer for unknown numbers too: 40 becomes "ELF machine 40".
std::string elf_machine_text(std::uint16_t e_machine)
{
    if (const MachineProfile* row = profile_of_elf(e_machine))
        return std::string(row->name);
    return "ELF machine " + std::to_string(e_machine);
}

// Needs the first 20 bytes and does not look at the magic number, which is left to the caller.
std::optional<std::uint16_t> elf_machine_in(std::span<const std::byte> header)
{
    // e_ident and e_type come before e_machine in 32-bit and 64-bit headers alike.
    if (header.size() < EI_NIDENT + 4)
        return std::nullopt;
    const auto low = static_cast<unsigned>(header[EI_NIDENT + 2]), high = static_cast<unsigned>(header[EI_NIDENT + 3]);
    // The file's own byte order decides: the bytes 3e 00 are 0x003e in a little-endian file, and
    // 00 3e are the same number in a big-endian one. Any EI_DATA other than ELFDATA2MSB is read as
    // little-endian.
    return static_cast<unsigned>(header[EI_DATA]) == ELFDATA2MSB ? static_cast<std::uint16_t>(low << 8 | high)
                                                                 : static_cast<std::uint16_t>(high << 8 | low);
}

// No value means that the file is shorter than 20 bytes or not ELF; failing to open or read it
// throws instead.
std::optional<std::uint16_t> elf_machine_of_file(const fs::path& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        throw_system_error("cannot read " + in_quotes(path), errno);
    std::array<std::byte, EI_NIDENT + 4> header{};
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated until the header is full.
    while (got < header.size()) {
        ssize_t n = read_some(fd.get(), std::span(header).subspan(got));
        if (n < 0)
            throw_system_error("cannot read " + in_quotes(path), errno);
        if (n == 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    if (!is_elf(std::span(header)))
        return std::nullopt;
    return elf_machine_in(header);
}

// The program's own machine wins where it is known. A file that is not ELF, such as a script,
// leaves the choice to arch, which may be empty too, so the caller must expect no value.
std::optional<Machine> machine_for_main(const fs::path& main_file, const std::string& main_path,
                                        std::optional<Machine> arch)
{
    const std::optional<std::uint16_t> e_machine = elf_machine_of_file(main_file);
    if (!e_machine)
        return arch;
    const std::optional<Machine> own = machine_of_elf(*e_machine);
    // An unknown machine is an error only without arch; with it, the given machine is accepted.
    if (!own && !arch)
        throw Error("--main " + in_quotes(main_path) + " is a program for " + elf_machine_text(*e_machine) +
                    ", which zirven has no launcher for; " + machine_names("--arch ") +
                    " names the machine it runs on all the same");
    if (own && arch && *own != *arch)
        throw Error("--arch " + std::string(machine_name(*arch)) + " contradicts --main " + in_quotes(main_path) +
                    ", an " + std::string(machine_name(*own)) + " program");
    // If own is empty here, arch has a value, because the first check threw otherwise.
    return own ? own : arch;
}

} // namespace zirven
