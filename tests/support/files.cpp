/*
 * Gives tests temporary trees, file contents and modes, ELF sections and a restorable environment.
 * ScratchDir makes its directory on construction and hands it to remove_scratch_tree on
 * destruction; in a death test's process the path is also put on a list that an exit handler works
 * through. elf_section reads its image through read_file, and write_elf_header writes through
 * write_file.
 */
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace zirven_test {

namespace {

// The scratch directories of a death test's process, removed at its exit.
std::vector<fs::path>& dirs_of_death_test()
{
    // Set up once, on first use, which also registers the exit handler. The vector is never
    // deleted, so it is still there when the handler walks it.
    static auto* dirs = [] {
        atexit([] {
            for (const fs::path& path : dirs_of_death_test())
                remove_scratch_tree(path);
        });
        return new std::vector<fs::path>;
    }();
    return *dirs;
}

} // namespace

ScratchDir::ScratchDir()
{
    std::string pattern = (fs::temp_directory_path() / "zirven-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
    // GoogleTest sets this flag in the process it starts anew for a death test; elsewhere the
    // destructor does the work.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty())
        dirs_of_death_test().push_back(path_);
}

ScratchDir::~ScratchDir()
{
    remove_scratch_tree(path_);
}

void remove_scratch_tree(const fs::path& path)
{
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    // The iterator enters a directory when it is incremented, after the body has opened up its
    // permissions. is_directory follows links, so the is_symlink test keeps the change from
    // reaching a link's target outside the tree.
    for (auto it = fs::recursive_directory_iterator(path, ignored); !ignored && it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}

void write_file(const fs::path& path, std::string_view content, mode_t mode)
{
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
    }
    // The block above has closed the stream by now, as a program still open for writing cannot be
    // executed. Setting the mode here sidesteps the umask and also covers a file that existed
    // before.
    if (chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot chmod " + path.string());
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> list_dir(const fs::path& directory)
{
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(directory, error); !error && it != fs::directory_iterator();
         it.increment(error))
        names.push_back(it->path().filename().string());
    // Directory order is unspecified; sorting lets a test compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

bool exists_no_follow(const fs::path& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

unsigned file_mode(const fs::path& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return ~0u;
    // The mask keeps the set-ID and sticky bits and can never yield ~0u, the value for a missing
    // path.
    return st.st_mode & 07777;
}

std::optional<Section> elf_section(const fs::path& file, const std::string& name)
{
    std::string image = read_file(file);
    // An unreadable file comes back empty from read_file and so ends here too.
    if (image.size() < sizeof(Elf64_Ehdr))
        return std::nullopt;
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return std::nullopt;
    auto section_header = [&](std::size_t index) {
        Elf64_Shdr section;
        // Copied out because the image's bytes need not be aligned for the struct. With 64-byte
        // entries, index 3 lies 192 bytes past e_shoff.
        std::memcpy(&section, image.data() + header.e_shoff + index * header.e_shentsize, sizeof section);
        return section;
    };
    Elf64_Shdr names = section_header(header.e_shstrndx);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section = section_header(i);
        if (image.c_str() + names.sh_offset + section.sh_name != name)
            continue;
        // Such a section takes up no bytes in the file, and its sh_size counts memory, so a substr
        // would return bytes that belong to something else.
        if (section.sh_type == SHT_NOBITS)
            return Section{section.sh_flags, {}};
        return Section{section.sh_flags, image.substr(section.sh_offset, section.sh_size)};
    }
    return std::nullopt;
}

void set_env(const char* name, const std::optional<std::string>& value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

EnvGuard::EnvGuard(std::vector<std::string> names)
{
    for (auto& name : names) {
        const char* value = getenv(name.c_str());
        // The value is copied because a later setenv may invalidate getenv's pointer. A variable
        // set to "" stays distinct from an unset one.
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
}

EnvGuard::~EnvGuard()
{
    for (auto& [name, value] : saved_)
        set_env(name.c_str(), value);
}

void write_elf_header(const fs::path& path, std::uint16_t e_machine)
{
    std::string header(64, '\0');
    // The literal is split so that the E is not read as a further hex digit of \x7f.
    header.replace(0, 7, "\x7f" "ELF\x02\x01\x01");        // 64-bit, little-endian, version 1
    header[16] = 2;                                        // ET_EXEC
    // Low byte first: 183 (0x00b7) puts b7 at 18 and 00 at 19.
    header[18] = static_cast<char>(e_machine & 0xff);
    header[19] = static_cast<char>(e_machine >> 8);
    write_file(path, header, 0755);
}

} // namespace zirven_test
