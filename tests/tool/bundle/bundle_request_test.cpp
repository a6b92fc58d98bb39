// Reading a bundle's request, on small trees that hold no library: a
// program of a root (its file name is its name in the bundle, its real file
// what is packed), a "#!" script that brings the interpreter its line names
// (through env from the root's bin directories, in their order, or by its
// path), an application directory with its links, and --add's trees. What
// the request names is all that such a bundle carries.
#include "support/cases.hpp"
#include "support/elf_fixtures.hpp"
#include "support/files.hpp"

#include "zirven/bundle/bundle.hpp"
#include "zirven/elf/machine.hpp"
#include "zirven/system/error.hpp"

#include <elf.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zirven_test {
namespace {

using zirven_test::PrintTo;

// A file of the scratch directory: its content, "-> target" for a link, or
// STATIC_PROGRAM.
using Tree = std::map<std::string, std::string>;
constexpr const char* STATIC_PROGRAM = "<static program>";

struct RequestCase {
    const char* label;
    Tree tree;
    std::string program = {};  // in root/, as its machine names it
    std::string app_dir = {};  // below the scratch directory, with main
    std::string main = {};
    std::vector<std::string> adds = {};  // "<source below the scratch directory>:<dest>"
    // The bundle's entries, "file <source>" or "link <target>" with "{S}"
    // for the scratch directory, and its plan, "<name>: <why>".
    std::map<std::string, std::string> entries = {};
    std::vector<std::string> plan = {};
    std::string error = {};  // a part of the refusal
};

const Tree SCRIPT_ROOT = {{"root/opt/run.sh", "#!/usr/bin/env zvtool -x\necho\n"},
                          {"root/usr/bin/zvtool", "tool\n"},
                          {"root/bin/zvtool", "another tool\n"}};

// tree with more's files put in, in place of those of the same name.
Tree with(Tree tree, const Tree& more)
{
    for (const auto& [name, content] : more)
        tree[name] = content;
    return tree;
}

const RequestCase REQUESTS[] = {
    {.label = "ElfProgram",
     .tree = {{"root/usr/bin/prog", STATIC_PROGRAM}},
     .program = "/usr/bin/prog",
     .entries = {{"bin/prog", "file {S}/root/usr/bin/prog"}},
     .plan = {"bin/prog: program"}},
    {.label = "ProgramThroughALink",
     .tree = {{"root/usr/bin/prog", STATIC_PROGRAM}, {"root/usr/bin/alias", "-> /usr/bin/prog"}},
     .program = "/usr/bin/alias",
     .entries = {{"bin/alias", "file {S}/root/usr/bin/prog"}},
     .plan = {"bin/alias: program"}},
    {.label = "ScriptThroughEnvTakesTheFirstBinDirectory",
     .tree = SCRIPT_ROOT,
     .program = "/opt/run.sh",
     .entries = {{"bin/run.sh", "file {S}/root/opt/run.sh"}, {"bin/zvtool", "file {S}/root/usr/bin/zvtool"}},
     .plan = {"bin/run.sh: program", "bin/zvtool: interpreter of bin/run.sh"}},
    {.label = "ScriptThroughEnvInTheLastBinDirectory",
     .tree = {{"root/opt/run.sh", "#!/usr/bin/env zvtool\n"}, {"root/bin/zvtool", "tool\n"}},
     .program = "/opt/run.sh",
     .entries = {{"bin/run.sh", "file {S}/root/opt/run.sh"}, {"bin/zvtool", "file {S}/root/bin/zvtool"}},
     .plan = {"bin/run.sh: program", "bin/zvtool: interpreter of bin/run.sh"}},
    {.label = "ScriptNamingItsInterpreterByPath",
     .tree = with(SCRIPT_ROOT, {{"root/opt/run.sh", "#! /opt/zv/zvsh -e\n"}, {"root/opt/zv/zvsh", "shell\n"}}),
     .program = "/opt/run.sh",
     .entries = {{"bin/run.sh", "file {S}/root/opt/run.sh"}, {"bin/zvsh", "file {S}/root/opt/zv/zvsh"}},
     .plan = {"bin/run.sh: program", "bin/zvsh: interpreter of bin/run.sh"}},
    {.label = "ScriptWhoseInterpreterTheRootLacks",
     .tree = {{"root/opt/run.sh", "#!/usr/bin/env zvnone\n"}, {"root/usr/bin/zvtool", "tool\n"}},
     .program = "/opt/run.sh",
     .error = "--program '/opt/run.sh' starts with '#!/usr/bin/env', which --root does not have"},
    {.label = "NeitherElfNorScript",
     .tree = {{"root/opt/notes.txt", "plain text\n"}},
     .program = "/opt/notes.txt",
     .error = "--program '/opt/notes.txt' is neither an ELF program nor a script starting with '#!'"},
    {.label = "ProgramOutsideTheRoot",
     .tree = {{"root/usr/bin/prog", "-> ../../../elsewhere/prog"}, {"elsewhere/prog", STATIC_PROGRAM}},
     .program = "/usr/bin/prog",
     .error = "--program '/usr/bin/prog' is not in --root"},
    {.label = "ApplicationDirectoryKeepsItsLinks",
     .tree = {{"app/run", "#!/bin/sh\necho\n"}, {"app/lib/v1/x.txt", "x\n"}, {"app/lib/current", "-> v1"}},
     .app_dir = "app",
     .main = "run",
     .entries = {{"run", "file {S}/app/run"}, {"lib/v1/x.txt", "file {S}/app/lib/v1/x.txt"},
                 {"lib/current", "link v1"}}},
    {.label = "AddedTreeKeepsEveryLinkAsItIs",
     .tree = {{"root/usr/bin/prog", STATIC_PROGRAM}, {"data/a.txt", "a\n"}, {"data/out", "-> /etc/hostname"}},
     .program = "/usr/bin/prog",
     .adds = {"data:share/data"},
     .entries = {{"bin/prog", "file {S}/root/usr/bin/prog"}, {"share/data/a.txt", "file {S}/data/a.txt"},
                 {"share/data/out", "link /etc/hostname"}},
     .plan = {"bin/prog: program", "share/data/: added: 2 files and links"}},
    {.label = "AddedTreesThatMeet",
     .tree = {{"root/usr/bin/prog", STATIC_PROGRAM}, {"data/a.txt", "a\n"}},
     .program = "/usr/bin/prog",
     .adds = {"data:share", "data/a.txt:share/a.txt"},
     .error = "two files would land at 'share/a.txt' in the bundle"},
    {.label = "AddedAboveTheBundle",
     .tree = {{"root/usr/bin/prog", STATIC_PROGRAM}, {"data/a.txt", "a\n"}},
     .program = "/usr/bin/prog",
     .adds = {"data:../share"},
     .error = "--add destination '../share' must be a relative path inside the bundle"},
};

class BundleRequestReading : public testing::TestWithParam<RequestCase> {};

TEST_P(BundleRequestReading, CarriesWhatTheRequestNames)
{
    const RequestCase& c = GetParam();
    ScratchDir scratch;
    const fs::path top = fs::canonical(scratch.path());
    zirven_test::ElfImage program;
    program.machine = zirven::machine_profile(zirven::this_machine()).e_machine;
    program.type = ET_EXEC;
    for (const auto& [name, content] : c.tree) {
        fs::create_directories((top / name).parent_path());
        if (content.rfind("-> ", 0) == 0)
            fs::create_symlink(content.substr(3), top / name);
        else
            write_file(top / name, content == STATIC_PROGRAM ? elf_image(program) : content, 0755);
    }
    zirven::BundleRequest request;
    if (!c.program.empty()) {
        request.program = c.program;
        request.root = top / "root";
    } else {
        request.app_dir = top / c.app_dir;
        request.main_path = c.main;
    }
    for (const std::string& add : c.adds)
        request.adds.push_back((top / add).string());
    if (!c.error.empty()) {
        try {
            zirven::collect_bundle(request, false);
            ADD_FAILURE() << "no refusal";
        } catch (const zirven::Error& error) {
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
        }
        return;
    }
    const zirven::Bundle bundle = zirven::collect_bundle(request, false);
    const auto shown = [&](std::string text) {
        for (std::size_t at; (at = text.find(top.string())) != std::string::npos;)
            text.replace(at, top.string().size(), "{S}");
        return text;
    };
    std::map<std::string, std::string> entries;
    for (const zirven::AppEntry& entry : bundle.entries())
        entries[entry.name] = shown(entry.kind == zirven::AppEntry::Kind::symlink ? "link " + entry.link_target
                                                                                  : "file " + entry.source.string());
    EXPECT_EQ(entries, c.entries);
    std::vector<std::string> plan;
    for (const zirven::BundlePlanLine& line : bundle.plan())
        plan.push_back(line.name + ": " + line.why);
    EXPECT_EQ(plan, c.plan);
}

INSTANTIATE_TEST_SUITE_P(Requests, BundleRequestReading, testing::ValuesIn(REQUESTS), CaseLabel());

} // namespace
} // namespace zirven_test
