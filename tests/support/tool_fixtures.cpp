/*
 * Gives the tool tests scratch directories, child processes under a deadline, and readers for zstd
 * frames and ELF sections. run has Spawned send a child's output to files in a ScratchDir, waits
 * for it, and reads both files back before the directory goes. run_zirven adds the tool's path and
 * a TMPDIR to that. make_sample_app and sample_stream describe the same small app, as files and as
 * an entry stream, so a change to one needs the same change in the other.
 */
#include "support/tool_fixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

extern char** environ;

namespace zirven_test {

ScratchDir::ScratchDir()
{
    // mkdtemp writes the chosen name over the six X's, so the pattern must be writable, and path_
    // is taken only afterwards.
    std::string pattern = (fs::temp_directory_path() / "zirven-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    // A test may have left a directory without write permission.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    // Each directory gets its permissions before increment steps into it, so that a locked one can
    // still be listed and emptied. Symlinks are passed over because the change would land on their
    // target, perhaps outside the tree.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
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
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool replaced = false;
        // The "=" is part of the match: an extra TMPDIR drops the inherited TMPDIR=/tmp but keeps
        // TMPDIR2=/x.
        for (const auto& [name, value] : extra)
            replaced = replaced || text.rfind(name + "=", 0) == 0;
        if (!replaced)
            result.push_back(text);
    }
    for (const auto& [name, value] : extra)
        result.push_back(name + "=" + value);
    return result;
}

// The pointers lead into the strings' own buffers, so strings must outlive the result and stay
// unchanged while it is used.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (std::string& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

Spawned::Spawned(const std::vector<std::string>& argv,
                 const std::vector<std::pair<std::string, std::string>>& extra_env, const fs::path& out,
                 const fs::path& err)
    : name_(argv.at(0))
{
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = environment_with(extra_env);
    std::vector<char*> argument_pointers = pointers(arguments);
    std::vector<char*> environment_pointers = pointers(environment);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Whatever this test blocks, the process starts with nothing blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without this flag the signal mask set above is ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    int error = posix_spawnp(&pid_, argument_pointers[0], &files, &attributes, argument_pointers.data(),
                             environment_pointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    // posix_spawnp returns the error number itself. With pid_ at -1, signal and the destructor do
    // nothing, and wait returns -1.
    if (error != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot run " << name_ << ": " << std::strerror(error);
    }
}

Spawned::~Spawned()
{
    // wait sets pid_ to -1 once it has reaped the child, so this meets only a child that was never
    // waited for, and reaps it so that no zombie stays.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void Spawned::signal(int signal_number) const
{
    // kill with a pid of -1 would signal every process that the user may signal, hence the check.
    if (pid_ > 0)
        kill(pid_, signal_number);
}

// The result follows the shell: an exit code as it is, or 128 plus the signal number, so a child
// killed at the deadline (SIGKILL, 9) gives 137. With no child to wait for it is -1.
int Spawned::wait(std::chrono::seconds deadline)
{
    if (pid_ <= 0)
        return -1;
    // A pidfd becomes readable when the process ends, which lets poll wait with a timeout. The
    // child stays unreaped meanwhile, so its pid cannot pass to another process before the kill
    // below.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) {
        ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
        kill(pid_, SIGKILL);
    } else {
        pollfd ready{pidfd, POLLIN, 0};
        auto until = std::chrono::steady_clock::now() + deadline;
        int polled = 0;
        do {
            // The time left is worked out again after an interrupted poll, and held at 0 or more
            // because a negative timeout makes poll wait forever.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            polled = poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        } while (polled < 0 && errno == EINTR);
        close(pidfd);
        if (polled == 0) {
            ADD_FAILURE() << name_ << " still running after " << deadline.count() << " s; killed";
            kill(pid_, SIGKILL);
        }
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& extra_env,
              std::chrono::seconds deadline)
{
    // Output goes to files, not pipes: nothing can block on a full pipe.
    ScratchDir capture;
    fs::path out_path = capture / "stdout";
    fs::path err_path = capture / "stderr";
    // Declared after capture and so destroyed first: the process is gone before its directory is
    // removed.
    Spawned process(argv, extra_env, out_path, err_path);
    RunResult result;
    result.status = process.wait(deadline);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

RunResult run_zirven(const std::vector<std::string>& arguments, const fs::path& tmpdir,
                     const std::vector<std::pair<std::string, std::string>>& extra_env)
{
    std::vector<std::string> argv{ZIRVEN_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::pair<std::string, std::string>> env{{"TMPDIR", tmpdir.string()}};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return run(argv, env);
}

std::string decode_single_frame(std::span<const std::byte> frame)
{
    std::size_t frame_size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    EXPECT_FALSE(ZSTD_isError(frame_size)) << ZSTD_getErrorName(frame_size);
    EXPECT_EQ(frame_size, frame.size()) << "anything but one whole frame";

    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    std::string decoded;
    std::vector<char> buffer(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{frame.data(), frame.size(), 0};
    // Nonzero so that the loop starts; ZSTD_decompressStream returns 0 once the frame is fully
    // decoded and flushed. Empty input skips the loop, left stays 1, and the check at the end
    // fails the test.
    std::size_t left = 1;
    while (left != 0 && input.pos < input.size) {
        ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
        left = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(left)) {
            ADD_FAILURE() << "decoding: " << ZSTD_getErrorName(left);
            return decoded;
        }
        decoded.append(buffer.data(), output.pos);
    }
    EXPECT_EQ(left, 0u) << "frame ends early";
    return decoded;
}

// A file that is missing (read_file gives an empty string), shorter than an ELF64 header or not
// ELF64 gives nothing, as does a name that no section has. Of several sections with one name, the
// first is returned.
std::optional<Section> elf_section(const fs::path& file, const std::string& name)
{
    std::string image = read_file(file);
    if (image.size() < sizeof(Elf64_Ehdr))
        return std::nullopt;
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return std::nullopt;
    auto section_header = [&](std::size_t index) {
        Elf64_Shdr section;
        std::memcpy(&section, image.data() + header.e_shoff + index * header.e_shentsize, sizeof section);
        return section;
    };
    Elf64_Shdr names = section_header(header.e_shstrndx);
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section = section_header(i);
        if (image.c_str() + names.sh_offset + section.sh_name != name)
            continue;
        // Such a section, .bss for one, takes up no bytes in the file, so only its flags are
        // returned.
        if (section.sh_type == SHT_NOBITS)
            return Section{section.sh_flags, {}};
        return Section{section.sh_flags, image.substr(section.sh_offset, section.sh_size)};
    }
    return std::nullopt;
}

namespace {

// Run with x y, it prints "args:x y" and then "alpha", read through link-to-a, and exits with 7:
// one run shows whether arguments, link and exit status came through.
const std::string START_SCRIPT = "#!/bin/sh\n"
                                 "printf 'args:%s\\n' \"$*\"\n"
                                 "cat \"$(dirname \"$0\")/../link-to-a\"\n"
                                 "exit 7\n";

} // namespace

void make_sample_app(const fs::path& app_dir)
{
    write_file(app_dir / "bin/start", START_SCRIPT, 0755);
    write_file(app_dir / "a.txt", "alpha\n", 0644);
    write_file(app_dir / "bin/tool", "", 0700);
    write_file(app_dir / "z/deep/file", "zz", 0600);
    fs::create_symlink("a.txt", app_dir / "link-to-a");
    fs::create_symlink("bin", app_dir / "dirlink");
}

// The size takes eight bytes, lowest first. For a.txt holding "alpha\n" the entry is 5 + 1 + 1 + 8
// + 6 = 21 bytes, its size written as 06 and seven zero bytes.
std::string file_entry(const std::string& name, std::uint8_t flags, const std::string& content)
{
    std::string entry = name;
    entry += '\0';
    entry += static_cast<char>(flags);
    std::uint64_t size = content.size();
    for (int i = 0; i < 8; ++i)
        entry += static_cast<char>((size >> (8 * i)) & 0xff);
    return entry + content;
}

std::string link_entry(const std::string& name, const std::string& target)
{
    std::string entry = name;
    entry += '\0';
    entry += '\x02';
    entry += target;
    entry += '\0';
    return entry;
}

std::string sample_stream()
{
    // bin/start comes first, the others follow in byte order of their paths, and directories have
    // no entry. Flag 0x01 goes with the files made executable. The lone NUL, where the next name
    // would begin, ends the stream.
    return file_entry("bin/start", 0x01, START_SCRIPT) + file_entry("a.txt", 0x00, "alpha\n") +
           file_entry("bin/tool", 0x01, "") + link_entry("dirlink", "bin") + link_entry("link-to-a", "a.txt") +
           file_entry("z/deep/file", 0x00, "zz") + std::string(1, '\0');
}

// The span looks into text and copies nothing, so text must outlive it.
std::span<const std::byte> bytes_of(const std::string& text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

} // namespace zirven_test
