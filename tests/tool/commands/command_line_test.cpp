// What a user meets on a second day with the tool: the short usage, the
// outputs pack will not replace, --exclude and --dry-run, -v, the glibc a
// plain pack needs, the JSON of list and verify, the shell completions and
// the manual page. One application is packed once per test and looked at
// in several ways.
#include "support/tool_fixtures.hpp"

#include "zirven/elf/machine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zirven_test {
namespace {

bool contains(const std::string& text, const std::string& piece)
{
    return text.find(piece) != std::string::npos;
}

class CommandLine : public testing::Test {
protected:
    CommandLine()
    {
        make_sample_app(app);
        fs::create_directories(tmp);
    }
    RunResult zirven(const std::vector<std::string>& arguments) const { return run_zirven(arguments, tmp); }

    ScratchDir scratch;
    fs::path app = scratch / "app";
    fs::path tmp = scratch / "tmp";
};

TEST_F(CommandLine, AloneItPrintsAShortUsageWithTheCommands)
{
    const RunResult alone = zirven({});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.out, "");
    EXPECT_EQ(alone.err.rfind("usage: zirven COMMAND", 0), 0u) << alone.err;
    for (const char* command : {"pack", "blob", "link", "list", "verify", "extract", "clean", "help", "completion",
                                "manual"})
        EXPECT_TRUE(contains(alone.err, "\n  " + std::string(command) + " ")) << command << " missing:\n" << alone.err;
    const RunResult help = zirven({"--help"});
    EXPECT_TRUE(contains(help.out, "completion") && contains(help.out, "manual")) << help.out;
    EXPECT_EQ(zirven({"help"}).out, help.out);
}

// Packing over a file that is none of zirven's needs --force; a packed file
// of its own is replaced as before.
TEST_F(CommandLine, PackReplacesOnlyItsOwnFilesUnlessForced)
{
    const fs::path notes = scratch / "notes.txt";
    write_file(notes, "my notes\n");
    const std::vector<std::string> pack{"pack", "-q", app.string(), "--main", SAMPLE_MAIN, "-o", notes.string()};
    const RunResult refused = zirven(pack);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "zirven: error: '" + notes.string() +
                               "' exists and is no packed file or blob of zirven's: not replacing it (--force "
                               "replaces it)\n");
    EXPECT_EQ(read_file(notes), "my notes\n");
    EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});

    std::vector<std::string> forced = pack;
    forced.push_back("--force");
    EXPECT_EQ(zirven(forced).status, 0);
    const RunResult again = zirven(pack);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(zirven({"verify", "-q", notes.string()}).status, 0);
}

// --exclude leaves out what its patterns match, as --dry-run shows before
// anything is written and list shows after.
TEST_F(CommandLine, ExcludeLeavesOutWhatItsPatternsMatch)
{
    write_file(app / ".git/objects/ab/cdef", "object");
    write_file(app / "build/main.o", "o");
    write_file(app / "z/deep/notes.o", "o");
    write_file(app / "docs/guide.html", "<p>");
    write_file(app / "docs/keep/inner.html", "<p>");
    const std::vector<std::string> excludes{"--exclude", ".git", "--exclude", "*.o", "--exclude", "docs/*.html",
                                            "--exclude", "./dirlink/"};
    const fs::path output = scratch / "packed";

    std::vector<std::string> dry{"pack", app.string(), "--main", SAMPLE_MAIN, "--dry-run"};
    dry.insert(dry.end(), excludes.begin(), excludes.end());
    const RunResult planned = zirven(dry);
    ASSERT_EQ(planned.status, 0) << planned.err;
    EXPECT_EQ(planned.out,
              "bin/start  <- " + (app / "bin/start").string() + "  (--main)\n"
              "a.txt  <- " + (app / "a.txt").string() + "  (in the application directory)\n"
              "bin/tool  <- " + (app / "bin/tool").string() + "  (in the application directory)\n"
              "dirlink  <- " + (app / "dirlink").string() + "  (symbolic link to 'bin')\n"
              "docs/keep/inner.html  <- " + (app / "docs/keep/inner.html").string() +
                  "  (in the application directory)\n"
              "link-to-a  <- " + (app / "link-to-a").string() + "  (symbolic link to 'a.txt')\n"
              "z/deep/file  <- " + (app / "z/deep/file").string() + "  (in the application directory)\n"
              "left out: .git  (--exclude '.git')\n"
              "left out: build/main.o  (--exclude '*.o')\n"
              "left out: docs/guide.html  (--exclude 'docs/*.html')\n"
              "left out: z/deep/notes.o  (--exclude '*.o')\n"
              "7 entries\n");
    EXPECT_FALSE(fs::exists(output));

    std::vector<std::string> pack{"pack", "-q", app.string(), "--main", SAMPLE_MAIN, "-o", output.string()};
    pack.insert(pack.end(), excludes.begin(), excludes.end());
    ASSERT_EQ(zirven(pack).status, 0);
    const RunResult listed = zirven({"list", output.string()});
    EXPECT_TRUE(contains(listed.out, "  docs/keep/inner.html\n")) << listed.out;
    for (const char* gone : {".git", "main.o", "notes.o", "guide.html"})
        EXPECT_FALSE(contains(listed.out, gone)) << gone << " was packed:\n" << listed.out;
}

// A plain pack runs on the machine's own glibc: pack and list say which it
// needs. The JSON of list carries the same, with the settings and entries,
// and -v tells the steps.
TEST_F(CommandLine, PlainPackSaysWhichGlibcItNeedsAndListShowsItAsJson)
{
    fs::copy_file("/bin/true", app / "bin/true");
    const fs::path output = scratch / "packed";
    const RunResult packed = zirven({"pack", "-v", app.string(), "--main", "bin/true", "-o", output.string(), "--",
                                     "--fixed", "{BUNDLE}/a.txt"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_TRUE(contains(packed.err, "zirven: reading the application directory")) << packed.err;
    EXPECT_TRUE(contains(packed.err, "zirven: compressing 7 entries at level 19")) << packed.err;
    EXPECT_TRUE(contains(packed.err, "zirven: note: the machine that runs it needs glibc 2.")) << packed.err;
    EXPECT_TRUE(contains(packed.err, "(bin/true asks for GLIBC_2.")) << packed.err;
    EXPECT_TRUE(contains(packed.err, "; --bundle carries a glibc with the program instead\n")) << packed.err;
    EXPECT_TRUE(contains(packed.err, " KiB in, ")) << packed.err;

    EXPECT_TRUE(contains(zirven({"list", output.string()}).out, "glibc needed: 2."));

    // Read back by Python's json module: the document is JSON, and its
    // members are where USAGE.md says.
    const fs::path document = scratch / "list.json";
    write_file(document, zirven({"list", "--json", output.string()}).out);
    const char* const READ = R"py(import json, sys
d = json.load(open(sys.argv[1]))
s = d["launcher"]["settings"]
print(d["schema"], d["schema_version"], d["kind"], d["blob"]["entries"], len(d["entries"]))
print(d["entries"][0]["name"], d["entries"][0]["type"], d["entries"][0]["executable"], d["entries"][0]["rewrites"])
print(d["glibc"]["needed"].startswith("2."), d["glibc"]["needed_by"], d["glibc"]["carried"])
print(d["launcher"]["architecture"], s["argv0"], s["cached"], s["start_arguments"], s["environment"], s["filled_entries"])
print([e["target"] for e in d["entries"] if e["type"] == "link"], d["launcher"]["carried_trees"])
)py";
    const RunResult read = run({"/usr/bin/python3", "-c", READ, document.string()});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "zirven-list 1 packed 7 7\n"
                        "bin/true file True []\n"
                        "True bin/true None\n"
                        "x86_64 packed False ['--fixed', '{BUNDLE}/a.txt'] [] []\n"
                        "['bin', 'a.txt'] []\n");

    const fs::path verified = scratch / "verify.json";
    write_file(verified, zirven({"verify", "--json", output.string()}).out);
    const RunResult sound = run({"/usr/bin/python3", "-c",
                                 "import json,sys; d=json.load(open(sys.argv[1])); "
                                 "print(d['schema'], d['schema_version'], d['ok'], d['problem'], d['entries'])",
                                 verified.string()});
    EXPECT_EQ(sound.out, "zirven-verify 1 True None 7\n") << sound.err;
    fs::resize_file(output, fs::file_size(output) - 1);
    const RunResult damaged = zirven({"verify", "--json", output.string()});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_TRUE(contains(damaged.out, "\"ok\": false,\n  \"problem\": \"")) << damaged.out;
}

// The scripts come from the parser: bash's, run as bash would run it,
// offers the values of --arch, the commands for help and PATH's programs for
// --program; zsh's and fish's parse where those shells are installed.
TEST_F(CommandLine, CompletionOffersValuesCommandsAndPrograms)
{
    const fs::path script = scratch / "zirven.bash";
    const RunResult bash = zirven({"completion", "bash"});
    ASSERT_EQ(bash.status, 0) << bash.err;
    write_file(script, bash.out);
    const char* const COMPLETE = R"sh(. "$0"
complete_words() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=(); _zirven; echo "${COMPREPLY[*]}"; }
complete_words zirven pack --arch ''
complete_words zirven pack --argv0 e
complete_words zirven help ''
complete_words zirven pack --program bas
complete_words zirven pack --mai
complete_words zirven completion ''
complete_words zirven ma
)sh";
    const RunResult completed = run({"/bin/bash", "-c", COMPLETE, script.string()});
    ASSERT_EQ(completed.status, 0) << completed.err;
    std::vector<std::string> lines;
    std::istringstream stream(completed.out);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 7u) << completed.out;
    EXPECT_EQ(lines[0], "x86_64 aarch64");
    EXPECT_EQ(lines[1], "entry");
    EXPECT_EQ(lines[2], "pack blob link list verify extract clean help completion manual");
    EXPECT_TRUE(contains(" " + lines[3] + " ", " bash ")) << lines[3];
    EXPECT_EQ(lines[4], "--main");
    EXPECT_EQ(lines[5], "bash zsh fish");
    EXPECT_EQ(lines[6], "manual");

    for (const char* shell : {"zsh", "fish"}) {
        const RunResult made = zirven({"completion", shell});
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_TRUE(contains(made.out, "x86_64 aarch64")) << shell;
        const std::string path = std::string("/usr/bin/") + shell;
        if (!fs::exists(path))
            continue;
        const fs::path file = scratch / (std::string("zirven.") + shell);
        write_file(file, made.out);
        const RunResult parsed = run({path, "-n", file.string()});
        EXPECT_EQ(parsed.status, 0) << shell << ": " << parsed.err;
    }
}

// The manual page is the tool's own, in roff, naming no path: the one-file
// tool writes the same page as the built one.
TEST_F(CommandLine, ManualIsRoffAndNamesNoPath)
{
    const RunResult manual = zirven({"manual"});
    ASSERT_EQ(manual.status, 0) << manual.err;
    EXPECT_EQ(manual.out.rfind(".TH ZIRVEN 1 ", 0), 0u);
    for (const char* section : {"\n.SH NAME\n", "\n.SH SYNOPSIS\n", "\n.SS pack\n", "\n.SS clean\n",
                                "\n.SH EXIT STATUS\n", "\n.SH EXAMPLES\n"})
        EXPECT_TRUE(contains(manual.out, section)) << section;
    const std::string tool = fs::path(ZIRVEN_TOOL).parent_path().parent_path().string();
    EXPECT_FALSE(contains(manual.out, tool)) << "the manual names " << tool;
    EXPECT_FALSE(contains(manual.out, "\n-")) << "a line of the page starts with an unescaped hyphen";
}

// --arch takes exactly the machines of the tool's table: each one packs
// (where this build has its template), the help lists them all, and any
// other name is one error line that names them, with the nearest.
TEST_F(CommandLine, ArchTakesTheMachinesOfTheTableAndNoOther)
{
    std::string choices;
    for (const zirven::MachineProfile& row : zirven::machine_table()) {
        const std::string name(row.name);
        choices += (choices.empty() ? "" : "|") + name;
        const fs::path output = scratch / ("packed-" + name);
        const RunResult packed =
            zirven({"pack", "-q", app.string(), "--main", SAMPLE_MAIN, "-o", output.string(), "--arch", name});
        if (packed.status != 0 && row.machine != zirven::this_machine() && contains(packed.err, "no launcher template"))
            continue;  // a machine whose template this build does not make
        EXPECT_EQ(packed.status, 0) << name << ": " << packed.err;
    }
    EXPECT_TRUE(contains(zirven({"pack", "--help"}).out, "--arch " + choices + " ")) << choices;
    EXPECT_TRUE(contains(zirven({"link", "--help"}).out, "--arch " + choices + " ")) << choices;

    const std::string last(zirven::machine_table().back().name);
    const RunResult refused =
        zirven({"pack", "-q", app.string(), "--main", SAMPLE_MAIN, "-o", (scratch / "x").string(), "--arch",
                last.substr(0, last.size() - 1)});
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << "more than one line: " << refused.err;
    EXPECT_TRUE(contains(refused.err, "--arch")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "takes " + zirven::machine_names() + ", not '" + last.substr(0, last.size() - 1) +
                                          "'; did you mean '" + last + "'?"))
        << refused.err;
}

} // namespace
} // namespace zirven_test
