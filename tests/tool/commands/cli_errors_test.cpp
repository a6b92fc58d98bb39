// Failures of the zirven command: one line on stderr, a failing status, and
// nothing left behind, neither the output nor a temporary.
#include "support/blob_builder.hpp"
#include "support/tool_fixtures.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sstream>
#include <thread>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace zirven_test {
namespace {

// Paths build on one another by default initialisers, which run in declaration order: scratch must
// stay first and out_dir ahead of output. The constructor creates app, out_dir and tmp but not
// output, so a test can tell from its existence whether a run wrote it.
struct Fixture {
    ScratchDir scratch;
    fs::path app = scratch / "app";
    fs::path out_dir = scratch / "out";
    fs::path tmp = scratch / "tmp";
    fs::path output = out_dir / "launcher";
    std::vector<std::pair<std::string, std::string>> env;

    Fixture()
    {
        make_sample_app(app);
        fs::create_directory(out_dir);
        fs::create_directory(tmp);
    }
    // A good command line that cases then spoil by position: index 1 is the application directory,
    // 2 the --main option, 3 its value, 4 -o and 5 the output. Reordering the list breaks the
    // cases that assign to args[1], args[2] or args[5]. The output field is read at the time of
    // the call, so a case that changes it has to do so first.
    std::vector<std::string> pack(const std::string& main = SAMPLE_MAIN) const
    {
        return {"pack", app.string(), "--main", main, "-o", output.string()};
    }
};

struct ErrorCase {
    const char* label;
    // Gets the fixture by reference, damages it as the case needs and returns the arguments to
    // run. An empty list means the case cannot be set up here, and the test is skipped.
    std::function<std::vector<std::string>(Fixture&)> prepare;
    std::string message;  // a piece of the one line
};

std::optional<std::string> first_existing(std::initializer_list<const char*> paths)
{
    for (const char* path : paths)
        if (fs::exists(path))
            return std::string(path);
    return std::nullopt;
}

// Builds a relative path of exactly the given length from names short enough for the usual
// 255-byte limit on one name. Each round adds 201 bytes, 200 letters and a slash, while more than
// 201 are missing, so a positive length leaves between 1 and 201 for the file name. For 1024, five
// rounds make 1005 bytes and the name takes the last 19.
std::string long_relative_path(std::size_t length)
{
    std::string path;
    while (length - path.size() > 201) {
        path += std::string(200, 'd') + "/";
    }
    return path + std::string(length - path.size(), 'f');
}

// Each row breaks one thing and names the piece of the message that proves the refusal came for
// that reason and not for another. The setup functions run inside the test, each on its own fresh
// Fixture, so rows cannot affect one another.
const ErrorCase ERROR_CASES[] = {
    {"app_dir_missing",
     [](Fixture& f) {
         fs::remove_all(f.app);
         return f.pack();
     },
     "No such file or directory"},
    {"app_dir_is_a_file",
     [](Fixture& f) {
         auto args = f.pack();
         args[1] = (f.app / "a.txt").string();
         return args;
     },
     "is not a directory"},
    {"main_absolute", [](Fixture& f) { return f.pack((f.app / SAMPLE_MAIN).string()); }, "absolute"},
    {"main_escaping", [](Fixture& f) { return f.pack("../app/bin/start"); }, "outside"},
    {"main_missing", [](Fixture& f) { return f.pack("bin/nope"); }, "does not exist"},
    {"main_directory", [](Fixture& f) { return f.pack("bin"); }, "is a directory"},
    {"main_symlink", [](Fixture& f) { return f.pack("link-to-a"); }, "symbolic link"},
    {"path_too_long",
     [](Fixture& f) {
         // One byte over the longest path allowed, counted relative to the application directory,
         // so the length of the scratch path plays no part.
         write_file(f.app / long_relative_path(1024), "x");
         return f.pack();
     },
     "1024 bytes long; at most 1023"},
    {"link_target_too_long",
     [](Fixture& f) {
         // The link dangles, which is fine: creating it does not look at the target. The target is
         // stored as text, so the limit on the length of a single file name does not apply to it
         // either.
         fs::create_symlink(std::string(1024, 't'), f.app / "far");
         return f.pack();
     },
     "target of 1024 bytes"},
    {"fifo",
     [](Fixture& f) {
         // mkfifo does not create parent directories, so this relies on the sample application
         // having a directory z.
         EXPECT_EQ(mkfifo((f.app / "z/pipe").c_str(), 0600), 0);
         return f.pack();
     },
     "is a fifo"},
    {"socket",
     [](Fixture& f) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::string path = (f.app / "sock").string();
         // The path has to be shorter than sun_path to leave room for the closing NUL.
         // string::copy adds none; it comes from the zero-initialised address. A scratch directory
         // with a very long name would fail here instead of binding a shortened path.
         EXPECT_LT(path.size(), sizeof address.sun_path);
         path.copy(address.sun_path, sizeof address.sun_path - 1);
         EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         // Closing the descriptor does not remove the name that bind created, so the socket file
         // is still there for pack to find.
         close(fd);
         return f.pack();
     },
     "is a socket"},
    {"device",
     [](Fixture& f) {
         // Making a device node takes privilege on Linux. Where it is refused, the empty list
         // skips the case instead of failing it.
         if (mknod((f.app / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
             return std::vector<std::string>{};
         return f.pack();
     },
     "is a character device"},
    {"output_directory_missing",
     [](Fixture& f) {
         // Removes only an empty directory, which out_dir still is at this point.
         fs::remove(f.out_dir);
         return f.pack();
     },
     "No such file or directory"},
    {"output_directory_not_writable",
     [](Fixture& f) {
         // Root writes through permission bits; a directory of /proc it
         // cannot write at all.
         if (geteuid() == 0)
             f.output = "/proc/self/zirven-launcher";
         else
             fs::permissions(f.out_dir, fs::perms::owner_read | fs::perms::owner_exec);
         // Called after the branch above because it copies the output path as it stands now; an
         // earlier call would miss the /proc path set for root.
         return f.pack();
     },
     "cannot write output"},
    {"output_is_a_directory",
     [](Fixture& f) {
         // The one row where something exists at the output path before the run. The test notes
         // this beforehand and then expects the directory to be still there, instead of nothing.
         fs::create_directory(f.output);
         return f.pack();
     },
     "is a directory"},
    {"blob_missing",
     [](Fixture& f) {
         return std::vector<std::string>{"link", (f.scratch / "none.blob").string(), "-o", f.output.string()};
     },
     "cannot read blob"},
    {"blob_is_a_directory",
     [](Fixture& f) { return std::vector<std::string>{"link", f.app.string(), "-o", f.output.string()}; },
     "not a regular file"},
    {"blob_is_a_fifo",
     [](Fixture& f) {
         // Opened without waiting for a writer, then refused.
         EXPECT_EQ(mkfifo((f.scratch / "fifo.blob").c_str(), 0600), 0);
         return std::vector<std::string>{"link", (f.scratch / "fifo.blob").string(), "-o", f.output.string()};
     },
     "not a regular file"},
    // The machine: an ELF main's own decides, and nothing may contradict it.
    {"arch_contradicts_the_mains_machine",
     [](Fixture& f) {
         write_elf_header(f.app / "arm-app", EM_AARCH64);
         auto args = f.pack("arm-app");
         args.insert(args.end(), {"--arch", "x86_64"});
         return args;
     },
     "--arch x86_64 contradicts --main 'arm-app', an aarch64 program"},
    {"template_of_another_machine",
     [](Fixture& f) {
         write_elf_header(f.app / "arm-app", EM_AARCH64);
         auto args = f.pack("arm-app");
         args.insert(args.end(), {"--launcher-template", ZIRVEN_LAUNCHER_TEMPLATE});
         return args;
     },
     "is for x86_64, but --main 'arm-app' is an aarch64 program"},
    {"main_for_a_machine_without_launcher",
     [](Fixture& f) {
         // EM_RISCV is 243 in elf.h, the number that the expected message prints.
         write_elf_header(f.app / "riscv-app", EM_RISCV);
         return f.pack("riscv-app");
     },
     "is a program for ELF machine 243, which zirven has no launcher for"},
    {"arch_unknown",
     [](Fixture& f) {
         auto args = f.pack();
         args.insert(args.end(), {"--arch", "sparc64"});
         return args;
     },
     "--arch"},
    {"link_template_contradicts_arch",
     [](Fixture& f) {
         // The input is a plain text file, not a blob, yet the expected message is about the
         // template. The row therefore also fixes the order of checks: machine against template
         // comes before the content of the blob.
         return std::vector<std::string>{"link",       (f.app / "a.txt").string(), "-o",     f.output.string(),
                                         "--launcher-template", ZIRVEN_LAUNCHER_TEMPLATE,   "--arch", "aarch64"};
     },
     "is for x86_64, but --arch is aarch64"},
    {"main_not_executable",
     [](Fixture& f) {
         // The content is a proper script start, so the missing execute bit is the sole reason to
         // refuse it. The next row is the reverse: mode 0755, but content that nothing can start.
         write_file(f.app / "run.sh", "#!/bin/sh\n", 0644);
         return f.pack("run.sh");
     },
     "is not executable (no owner execute bit)"},
    {"main_neither_elf_nor_script",
     [](Fixture& f) {
         write_file(f.app / "run", "echo no interpreter line\n", 0755);
         return f.pack("run");
     },
     "is neither an ELF program nor a script starting with '#!'"},
    {"link_of_a_file_that_is_no_blob",
     [](Fixture& f) {
         return std::vector<std::string>{"link", (f.app / SAMPLE_MAIN).string(), "-o", f.output.string()};
     },
     "is not a blob"},
    {"link_of_a_blob_cut_short",
     [](Fixture& f) {
         const fs::path blob = f.scratch / "cut.blob";
         EXPECT_EQ(run_zirven({"blob", "-q", f.app.string(), "--main", SAMPLE_MAIN, "-o", blob.string()}, f.tmp).status, 0);
         // Takes off just the last byte, the smallest possible cut, so a check of the beginning of
         // the file alone would not notice it. The blob lies in scratch, not in out_dir, which has
         // to be empty at the end.
         fs::resize_file(blob, fs::file_size(blob) - 1);
         return std::vector<std::string>{"link", blob.string(), "-o", f.output.string()};
     },
     "is not a blob"},
    {"program_not_in_path",
     [](Fixture& f) {
         return std::vector<std::string>{"pack", "--program", "zirven-no-such-program", "-o", f.output.string()};
     },
     "--program 'zirven-no-such-program': no such program in PATH"},
    // Mistakes on the command line name the option and what it takes.
    {"option_mistyped",
     [](Fixture& f) {
         auto args = f.pack();
         args[2] = "--mian";
         return args;
     },
     "unknown option '--mian' for pack; did you mean '--main'?"},
    {"level_not_a_number",
     [](Fixture& f) {
         auto args = f.pack();
         args.insert(args.end(), {"--level", "abc"});
         return args;
     },
     "--level takes a whole number from 1 to 22, not 'abc'"},
    {"argv0_mistyped",
     [](Fixture& f) {
         return std::vector<std::string>{"pack", "--program", "/bin/true", "--argv0", "entri", "-o", f.output.string()};
     },
     "--argv0 takes entry or packed, not 'entri'; did you mean 'entry'?"},
    {"unexpected_argument",
     [](Fixture& f) {
         auto args = f.pack();
         args.push_back("stray");
         return args;
     },
     "unexpected argument stray"},
    // What pack writes, and what it will not.
    {"output_to_standard_output",
     [](Fixture& f) {
         auto args = f.pack();
         args[5] = "-";
         return args;
     },
     "a packed file cannot be written to standard output"},
    {"output_inside_the_application_directory",
     [](Fixture& f) {
         auto args = f.pack();
         // Goes into the arguments and not into f.output, so the test's comparison of the
         // application directory before and after is what would show a stray file here.
         args[5] = (f.app / "z/packed").string();
         return args;
     },
     "lies inside the application directory"},
    {"exclude_leaves_out_the_main",
     [](Fixture& f) {
         auto args = f.pack();
         // The sample's main is bin/start, so excluding the directory bin/ takes the main along
         // with it.
         args.insert(args.end(), {"--exclude", "bin/"});
         return args;
     },
     "--exclude 'bin/' leaves out the --main 'bin/start'"},
    {"exclude_absolute_without_a_bundle",
     [](Fixture& f) {
         auto args = f.pack();
         args.insert(args.end(), {"--exclude", "/usr/share"});
         return args;
     },
     "only --program and --bundle carry"},
    // --program takes programs, not libraries or packed files.
    {"program_is_a_shared_library",
     [](Fixture& f) {
         // Looks in the x86_64 multiarch directories alone; on a machine laid out differently the
         // case is skipped.
         const std::optional<std::string> library = first_existing({"/usr/lib/x86_64-linux-gnu/libzstd.so.1",
                                                                    "/lib/x86_64-linux-gnu/libzstd.so.1"});
         if (!library)
             return std::vector<std::string>{};
         return std::vector<std::string>{"pack", "--program", *library, "-o", f.output.string()};
     },
     "is a shared library (no interpreter, no program to start), not a program"},
    {"program_is_a_packed_file",
     [](Fixture& f) {
         // Packed into scratch and not into out_dir, since the test expects out_dir to be empty
         // after the run that is meant to fail.
         const fs::path packed = f.scratch / "packed";
         EXPECT_EQ(run_zirven({"pack", "-q", f.app.string(), "--main", SAMPLE_MAIN, "-o", packed.string()}, f.tmp).status,
                   0);
         return std::vector<std::string>{"pack", "--program", packed.string(), "-o", f.output.string()};
     },
     "is a packed file of zirven's, which carries its files already"},
    {"usage_main_missing",
     [](Fixture& f) { return std::vector<std::string>{"pack", f.app.string(), "-o", f.output.string()}; },
     "--main"},
};

using zirven_test::PrintTo;

class ZirvenFails : public testing::TestWithParam<ErrorCase> {};

TEST_P(ZirvenFails, WithOneLineAndNothingLeft)
{
    Fixture f;
    // Has to come before the listings below: what the case adds or removes then belongs to the
    // starting state, and a later difference can only come from the run.
    std::vector<std::string> args = GetParam().prepare(f);
    if (args.empty())
        GTEST_SKIP() << "this machine cannot set the case up";
    const auto app_before = list_dir(f.app);
    const bool output_was_directory = fs::is_directory(f.output);

    RunResult result = run_zirven(args, f.tmp, f.env);

    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.out, "");
    // Fatal, unlike its neighbours, because calling back() on an empty string is undefined.
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ(result.err.back(), '\n');
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(result.err.rfind("zirven: error: ", 0), 0u) << result.err;
    // The first newline must also be the last byte, hence exactly one line. For "zirven: error: x"
    // and a newline, 17 bytes, find gives 16. Two lines give a smaller index, and no newline at
    // all gives npos.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "more than one line: " << result.err;
    EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;

    if (!output_was_directory) {
        // symlink_status does not follow links, so a dangling link left at the output path would
        // count as something left behind; plain exists on the path would miss it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(f.output)));
    }
    // Lists the whole directory to catch a temporary written beside the output under another name.
    // In the case that removes out_dir, this expects list_dir to give an empty list for a missing
    // directory.
    EXPECT_EQ(list_dir(f.out_dir), (output_was_directory ? std::vector<std::string>{"launcher"}
                                                        : std::vector<std::string>{}));
    EXPECT_EQ(list_dir(f.tmp), std::vector<std::string>{}) << "temporary directory left behind";
    EXPECT_EQ(list_dir(f.app), app_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZirvenFails, testing::ValuesIn(ERROR_CASES),
                         CaseLabel());

TEST(ZirvenCommandLine, HelpAndVersion)
{
    ScratchDir scratch;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"pack", "--help"}, {"link", "--help"}, {"--version"}}) {
        RunResult result = run_zirven(args, scratch.path());
        EXPECT_EQ(result.status, 0) << args.front();
        EXPECT_FALSE(result.out.empty()) << args.front();
    }
    EXPECT_NE(run_zirven({"pack", "--help"}, scratch.path()).out.find("--main"), std::string::npos);
    EXPECT_NE(run_zirven({"--version"}, scratch.path()).out.find('.'), std::string::npos);
}

// Help for people: wrapped to 80 columns when not on a terminal, plain
// metavariables and no parser notation, examples for every command, and
// the same text from 'zirven help COMMAND'.
TEST(ZirvenCommandLine, HelpReadsAsTextForPeople)
{
    ScratchDir scratch;
    for (const char* command : {"pack", "blob", "link", "list", "verify", "extract", "clean"}) {
        RunResult help = run_zirven({command, "--help"}, scratch.path());
        // Fatal, since the checks below would only repeat the failure for a command whose help did
        // not come out.
        ASSERT_EQ(help.status, 0) << command;
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 80u) << command << ": " << line;
        // Fragments of notation that must not show anywhere in the text. The search is for plain
        // substrings, case included, so an ordinary help sentence with one of these words in
        // capitals fails too.
        for (const char* notation : {"Excludes", "Needs", "TEXT", "INT", "UINT", "[1 - ", ":{", "=19"})
            EXPECT_EQ(help.out.find(notation), std::string::npos) << command << " shows " << notation << ":\n" << help.out;
        // The space after the name makes sure that the whole command name is matched and that
        // something follows it on the usage line.
        EXPECT_NE(help.out.find("Usage: zirven " + std::string(command) + " "), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("Examples:\n  zirven "), std::string::npos) << command;
        EXPECT_EQ(run_zirven({"help", command}, scratch.path()).out, help.out) << command;
    }
    const std::string pack = run_zirven({"pack", "--help"}, scratch.path()).out;
    EXPECT_NE(pack.find("--level N "), std::string::npos) << pack;
    EXPECT_NE(pack.find("(default: 19)"), std::string::npos) << pack;
    const std::string link = run_zirven({"link", "--help"}, scratch.path()).out;
    EXPECT_NE(link.find("-o,--output FILE (required)"), std::string::npos) << link;
}

// The exit statuses as docs/USAGE.md tables them: 0 success, 1 a problem
// with the input or the system, 2 a usage error, whoever finds it (the
// parser or the command); a usage error points at the command's own help,
// and output that cannot be written is a failure.
struct StatusCase {
    const char* label;
    std::vector<std::string> args; // {blob}, {damaged}, {app}, {out} stand for the fixture's files
    // Sends standard output to /dev/full, where each write fails with ENOSPC; that is the "No
    // space left on device" in the expected messages.
    bool to_full_disk;
    int status;
    std::string message; // a piece of standard error; empty: nothing there
};

// The {out} path is not created by the setup, so the MissingFile row can use it as a file that
// does not exist. The jq row succeeds only where a program of that name is found in PATH.
const StatusCase STATUS_CASES[] = {
    {"Success", {"list", "{blob}"}, false, 0, ""},
    {"HelpOfACommand", {"help", "verify"}, false, 0, ""},
    {"UnknownCommand", {"lsit", "{blob}"}, false, 2, "unknown command 'lsit'; did you mean 'list'?"},
    {"UnknownOption", {"list", "--bogus", "{blob}"}, false, 2, "(see zirven list --help)"},
    {"MainMissing", {"pack", "{app}", "-o", "{out}"}, false, 2, "(see zirven pack --help)"},
    {"OutputMissing", {"pack", "{app}", "--main", SAMPLE_MAIN}, false, 2, "--output is required (see zirven pack --help)"},
    {"UnusedDaysWithoutCache", {"clean", "--unused-days", "3"}, false, 2, "(see zirven clean --help)"},
    {"AddWithoutBundling", {"pack", "{app}", "--main", SAMPLE_MAIN, "-o", "{out}", "--add", "a:b"}, false, 2,
     "--add needs --program or --bundle (see zirven pack --help)"},
    {"ProgramTakenFromPath", {"pack", "--program", "jq", "-n"}, false, 0, ""},
    {"DamagedBlob", {"verify", "{damaged}"}, false, 1, "zirven: error: "},
    {"MissingFile", {"list", "{out}"}, false, 1, "No such file or directory"},
    {"ListToAFullDisk", {"list", "{blob}"}, true, 1, "cannot write the output: No space left on device"},
    {"VerifyToAFullDisk", {"verify", "{blob}"}, true, 1, "cannot write the output: No space left on device"},
};

class ZirvenStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(ZirvenStatus, IsTheTablesOne)
{
    Fixture f;
    const fs::path blob = f.scratch / "app.blob";
    const fs::path damaged = f.scratch / "damaged.blob";
    // Fatal because the damaged copy is made from this blob, and indexing its middle byte needs a
    // file that is not empty.
    ASSERT_EQ(run_zirven({"blob", "-q", f.app.string(), "--main", SAMPLE_MAIN, "-o", blob.string()}, f.tmp).status, 0);
    std::string bytes = read_file(blob);
    // XOR with a value other than zero always changes the byte, 0x00 to 0x55 for example, while
    // the size stays the same. Damage of this kind can be found only by looking at the content,
    // not at the length.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    write_file(damaged, bytes);
    std::vector<std::string> argv{ZIRVEN_TOOL};
    // Taken by value because the table is const and shared. A placeholder is replaced only when it
    // is the whole argument; one inside a longer string would reach the tool unchanged.
    for (std::string arg : GetParam().args) {
        for (const auto& [token, path] : {std::pair<std::string, fs::path>{"{blob}", blob}, {"{damaged}", damaged},
                                          {"{app}", f.app}, {"{out}", f.output}})
            if (arg == token)
                arg = path.string();
        argv.push_back(arg);
    }
    if (GetParam().to_full_disk)
        argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full"});
    RunResult result = run(command(argv));
    EXPECT_EQ(result.status, GetParam().status) << result.err;
    if (GetParam().message.empty())
        EXPECT_EQ(result.err, "");
    else
        EXPECT_NE(result.err.find(GetParam().message), std::string::npos) << result.err;
    // At most one line and not exactly one, because the successful rows print nothing to standard
    // error.
    EXPECT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ZirvenStatus, testing::ValuesIn(STATUS_CASES), CaseLabel());

} // namespace
} // namespace zirven_test

namespace zirven_test {
namespace {

// Blocks one signal in this thread for a scope, to be taken with sigtimedwait;
// one left pending is discarded at the end.
TEST(ZirvenInterrupted, WhilePackingLeavesNothingBehind)
{
    Fixture f;
    // Enough incompressible data that packing at the default level lasts
    // seconds: the signal comes once the output exists, while it is written.
    write_file(f.app / "noise.bin", noise(16u << 20));
    // Started as a Process instead of through run_zirven, since the test needs the pid while the
    // command is still running. TMPDIR is therefore set by hand below, so that the last check
    // looks where temporaries would go.
    Launch pack = command({ZIRVEN_TOOL, "pack", f.app.string(), "--main", SAMPLE_MAIN, "-o", f.output.string()});
    pack.env["TMPDIR"] = f.tmp.string();
    pack.umask = std::nullopt;
    Process zirven(pack);
    const auto deadline = Clock::now() + 60s;
    // Polls without sleeping to catch the first entry soon after it appears, leaving most of the
    // packing still to do when the signal goes out. The deadline keeps a pack that never writes
    // anything from hanging the test.
    while (list_dir(f.out_dir).empty() && Clock::now() < deadline)
        std::this_thread::yield();
    // Tells a deadline that ran out from an output that appeared. Without it the signal could go
    // out before there was anything to clean up, and the empty listing at the end would prove
    // nothing.
    ASSERT_EQ(list_dir(f.out_dir).size(), 1u) << "no output being written";
    kill(zirven.pid(), SIGTERM);

    RunResult ended = zirven.finish(60s);
    EXPECT_FALSE(ended.timed_out) << "zirven still running after 60 s; killed";
    // 128 + 15 = 143, the shell's convention for a process ended by SIGTERM. A pack that had
    // finished before the signal would end with 0 and fail here, so this also confirms that the
    // interruption came in time.
    EXPECT_EQ(ended.status, 128 + SIGTERM) << ended.err;
    // The same directory held one entry just before the signal, so finding it empty shows that the
    // unfinished output was removed.
    EXPECT_EQ(list_dir(f.out_dir), std::vector<std::string>{});
    EXPECT_EQ(list_dir(f.tmp), std::vector<std::string>{});
}

} // namespace
} // namespace zirven_test
