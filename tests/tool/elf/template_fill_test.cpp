// Launchers made from the template launcher without any toolchain: their ELF
// layout as readelf and strip see it, the blob inside byte for byte, and the
// template checks that keep a damaged template from making a broken launcher.
#include "support/linkage.hpp"
#include "support/tool_fixtures.hpp"

#include "zirven/system/error.hpp"
#include "zirven/format.h"
#include "zirven/elf/launcher_image.hpp"

#include <cstring>
#include <elf.h>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

namespace zirven_test {
namespace {

// The template that the build made. Tests read it or copy it and leave it as it is, because
// expect_template_sections_kept compares launchers with this same file.
const fs::path TEMPLATE = ZIRVEN_LAUNCHER_TEMPLATE;
constexpr const char* PAYLOAD = zirven::PAYLOAD_SECTION_NAME;

// The expected form of the length field in front of a blob: eight bytes, lowest first. For 4097,
// which is 0x1001, the bytes are 01 10 and then six zeros.
std::string u64_le(std::uint64_t value)
{
    std::string bytes;
    for (int i = 0; i < 8; ++i)
        bytes += static_cast<char>((value >> (8 * i)) & 0xff);
    return bytes;
}

// The fixed seed gives the same bytes on each run with the same standard library, so a failing
// size can be repeated. The distribution draws int and not char, as the standard allows no
// character type there.
std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(byte(generator));
    return bytes;
}

// The ELF tables of a file held in memory, read and changed in place.
struct ElfImage {
    // The whole file. The accessors below compute offsets into it on each call and keep no
    // pointers, so a test may resize or change it between calls.
    std::string bytes;

    explicit ElfImage(std::string content) : bytes(std::move(content)) {}

    // Copies the value out, because an offset in the file need not be aligned for T. The offset is
    // not checked against the size of bytes: the caller must give one that leaves room for a whole
    // T.
    template <typename T>
    T at(std::uint64_t offset) const
    {
        T value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    // Overwrites in place and leaves the file's size as it is. As with at, the caller must keep
    // the offset plus the size of T within bytes.
    template <typename T>
    void put(std::uint64_t offset, const T& value)
    {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
    }

    // Returned by value, so changing the result does not change the file until set_header writes
    // it back. Sections and segments work in the same way.
    Elf64_Ehdr header() const { return at<Elf64_Ehdr>(0); }
    void set_header(const Elf64_Ehdr& h) { put(0, h); }
    std::size_t section_count() const { return header().e_shnum; }
    // The table's place is read from the header again on each call, so a changed e_shoff takes
    // effect at once. Entries are taken to be sizeof(Elf64_Shdr) apart; e_shentsize is not
    // consulted.
    Elf64_Shdr section(std::size_t i) const { return at<Elf64_Shdr>(header().e_shoff + i * sizeof(Elf64_Shdr)); }
    void set_section(std::size_t i, const Elf64_Shdr& s) { put(header().e_shoff + i * sizeof(Elf64_Shdr), s); }
    Elf64_Phdr segment(std::size_t i) const { return at<Elf64_Phdr>(header().e_phoff + i * sizeof(Elf64_Phdr)); }
    void set_segment(std::size_t i, const Elf64_Phdr& p) { put(header().e_phoff + i * sizeof(Elf64_Phdr), p); }

    // The name starts at sh_name within the section that e_shstrndx points to, and ends at the
    // first NUL. Both offsets must be sound, so call this before damaging them.
    std::string section_name(std::size_t i) const
    {
        return bytes.c_str() + section(header().e_shstrndx).sh_offset + section(i).sh_name;
    }
    // Gives the first section of that name. A missing name throws, which GoogleTest reports as a
    // failed test, so callers need not check the index.
    std::size_t section_index(const std::string& name) const
    {
        for (std::size_t i = 0; i < section_count(); ++i)
            if (section_name(i) == name)
                return i;
        throw std::runtime_error("no section " + name);
    }
    std::string contents(std::size_t i) const
    {
        Elf64_Shdr s = section(i);
        // A SHT_NOBITS section has a size in memory but no bytes in the file, so its offset and
        // size must not be used to cut from bytes.
        return s.sh_type == SHT_NOBITS ? std::string() : bytes.substr(s.sh_offset, s.sh_size);
    }
    // The loadable segment that holds the payload section.
    std::size_t payload_segment() const
    {
        // The segment is found by file offset and not by address, and just the section's first
        // byte has to lie inside it. A case that changes addresses or sizes can therefore still
        // find it.
        Elf64_Shdr payload = section(section_index(PAYLOAD));
        for (std::size_t i = 0; i < header().e_phnum; ++i) {
            Elf64_Phdr p = segment(i);
            if (p.p_type == PT_LOAD && p.p_offset <= payload.sh_offset &&
                payload.sh_offset < p.p_offset + p.p_filesz)
                return i;
        }
        throw std::runtime_error("payload in no segment");
    }
};

// zirven run with PATH naming an empty directory: no compiler, assembler or
// linker can be found, whatever this machine has installed.
RunResult zirven_without_toolchain(const std::vector<std::string>& arguments, const fs::path& scratch,
                                   const std::string& executable = ZIRVEN_TOOL)
{
    fs::path empty = scratch / "empty-path";
    // No error if the directory is there already, so a test can call this more than once with the
    // same scratch directory.
    fs::create_directories(empty);
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, {{"PATH", empty.string()}, {"TMPDIR", scratch.string()}});
}

// Section and segment tables as readelf prints them.
struct ReadelfSegment {
    // Type, numbers and flags come from readelf's first table; sections is filled in later from
    // the mapping table, which refers to segments by their position.
    std::string type;
    std::uint64_t offset = 0, vaddr = 0, filesz = 0, memsz = 0;
    std::string flags;
    std::vector<std::string> sections;
};

// Base 16 accepts digits with or without a 0x prefix, so this serves both the segment table, which
// prints the prefix, and the section table, which does not.
std::uint64_t hex(const std::string& text)
{
    return std::stoull(text, nullptr, 16);
}

// Reads two tables from one output. The part variable says which table the current line belongs
// to, and moves on when a heading is seen; lines before the first heading are skipped.
std::vector<ReadelfSegment> readelf_segments(const fs::path& file)
{
    RunResult result = run({"readelf", "-lW", file.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<ReadelfSegment> segments;
    std::istringstream lines(result.out);
    std::string line;
    enum { before, headers, mapping } part = before;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        // The headings are matched on the raw line with its two leading blanks, as splitting into
        // words would lose them.
        if (line.rfind("  Type ", 0) == 0) {
            part = headers;
        } else if (line.rfind("  Segment Sections", 0) == 0) {
            part = mapping;
        } else if (part == headers && w.size() >= 8 && w[1].rfind("0x", 0) == 0) {
            // The words are type, offset, virtual address, physical address, file size and memory
            // size; word 3, the physical address, is left out. The 0x test above skips lines such
            // as the one that names the program interpreter.
            ReadelfSegment s{w[0], hex(w[1]), hex(w[2]), hex(w[4]), hex(w[5]), "", {}};
            // Flags are printed in fixed columns, so "R E" arrives as two words and is joined to
            // "RE". The last word is the alignment, which the i + 1 bound keeps out.
            for (std::size_t i = 6; i + 1 < w.size(); ++i)
                s.flags += w[i];
            segments.push_back(s);
        } else if (part == mapping && !w.empty()) {
            // A row is a segment's number followed by its sections, such as "02 .init .text". The
            // number counts rows of the first table from 0, so it indexes segments directly; a row
            // without sections leaves an empty list.
            std::size_t index = std::stoul(w[0]);
            if (index < segments.size())
                segments[index].sections.assign(w.begin() + 1, w.end());
        }
    }
    return segments;
}

struct ReadelfSection {
    std::string type;
    std::uint64_t size = 0;
    std::string flags;
};

// Gives nothing when no row has the name, so that the caller can tell a missing section from one
// with unexpected contents.
std::optional<ReadelfSection> readelf_section(const fs::path& file, const std::string& name)
{
    RunResult result = run({"readelf", "-SW", file.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        // The bracket closes the row's index and the blank after the name ends it, so a longer
        // name that begins with this one does not match.
        std::size_t at = line.find("] " + name + " ");
        if (at == std::string::npos)
            continue;
        // Starts after "] " and the name, so that the first word read is the type, whether the
        // index was printed as "[ 5]" or "[15]".
        std::istringstream words(line.substr(at + 2 + name.size()));
        std::string type, address, offset, size, entry_size, flags;
        words >> type >> address >> offset >> size >> entry_size >> flags;
        return ReadelfSection{type, hex(size), flags};
    }
    return std::nullopt;
}

// What readelf and the loader need of a launcher's payload: an allocated,
// read-only section holding [u64 length][blob], alone in a read-only
// PT_LOAD that comes last by address and by loaded file contents.
void expect_payload_layout(const fs::path& launcher, const std::string& blob)
{
    auto section = readelf_section(launcher, PAYLOAD);
    ASSERT_TRUE(section.has_value()) << "no " << PAYLOAD << " in " << launcher;
    EXPECT_EQ(section->type, "PROGBITS");
    EXPECT_EQ(section->flags, "A");
    // Eight bytes for the length field, then the blob: a blob of 4096 bytes makes a section of
    // 4104, and an empty one a section of 8.
    EXPECT_EQ(section->size, 8 + blob.size());

    std::vector<ReadelfSegment> segments = readelf_segments(launcher);
    // Both pointers refer to elements of segments, which does not change after this point, so
    // comparing them tells whether the two are the same segment.
    const ReadelfSegment* holder = nullptr;
    const ReadelfSegment* last_load = nullptr;
    for (const ReadelfSegment& s : segments) {
        if (s.type != "LOAD")
            continue;
        if (std::find(s.sections.begin(), s.sections.end(), PAYLOAD) != s.sections.end())
            holder = &s;
        // Compares addresses instead of taking the last row, so the check does not rest on the
        // order in which the table lists the segments.
        if (last_load == nullptr || s.vaddr > last_load->vaddr)
            last_load = &s;
    }
    ASSERT_NE(holder, nullptr) << PAYLOAD << " in no LOAD segment";
    EXPECT_EQ(holder, last_load) << "the payload's segment is not last by address";
    EXPECT_EQ(holder->flags, "R");
    EXPECT_EQ(holder->sections, std::vector<std::string>{PAYLOAD});
    EXPECT_EQ(holder->filesz, 8 + blob.size());
    // Equal sizes mean that the segment has no zero-filled tail in memory beyond the blob.
    EXPECT_EQ(holder->memsz, holder->filesz);
    for (const ReadelfSegment& s : segments) {
        if (s.type == "LOAD" && &s != holder) {
            EXPECT_LE(s.offset + s.filesz, holder->offset) << "loaded contents after the payload";
        }
    }

    auto bytes = elf_section(launcher, PAYLOAD);
    ASSERT_TRUE(bytes.has_value());
    // Compared with EXPECT_TRUE so that a failure prints this sentence and not the whole binary
    // contents of both strings.
    EXPECT_TRUE(bytes->bytes == u64_le(blob.size()) + blob) << "payload section differs from length + blob";

    // With -a, readelf goes through the other tables too. It can warn about a table and still exit
    // with 0, so the empty error output matters as much as the status.
    RunResult all = run({"readelf", "-aW", launcher.string()});
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.err, "") << "readelf finds fault with the file";
}

// Every section but the payload is the template's, byte for byte; those after
// the payload moved by one distance that keeps their alignment.
void expect_template_sections_kept(const fs::path& launcher)
{
    // Walks both section tables in step, which needs the equal counts asserted below. Indexes,
    // names, types, flags and addresses must agree for the payload as well; its size and contents
    // are left to expect_payload_layout.
    ElfImage made(read_file(launcher));
    ElfImage original(read_file(TEMPLATE));
    ASSERT_EQ(made.section_count(), original.section_count());
    const std::size_t payload = original.section_index(PAYLOAD);
    // The payload's end in the template splits the sections: what starts before it must stay where
    // it was, and what starts at or after it may move.
    const std::uint64_t old_end = original.section(payload).sh_offset + original.section(payload).sh_size;
    std::optional<std::int64_t> shift;
    // Entry 0 of an ELF section table is the reserved null entry and describes no section.
    for (std::size_t i = 1; i < original.section_count(); ++i) {
        Elf64_Shdr was = original.section(i);
        Elf64_Shdr is = made.section(i);
        EXPECT_EQ(made.section_name(i), original.section_name(i));
        EXPECT_EQ(is.sh_type, was.sh_type);
        EXPECT_EQ(is.sh_flags, was.sh_flags);
        EXPECT_EQ(is.sh_addr, was.sh_addr);
        if (i == payload)
            continue;
        EXPECT_EQ(is.sh_size, was.sh_size);
        EXPECT_TRUE(made.contents(i) == original.contents(i)) << "contents of " << original.section_name(i);
        if (was.sh_offset < old_end) {
            EXPECT_EQ(is.sh_offset, was.sh_offset) << original.section_name(i);
            continue;
        }
        // Signed, so that a section moved towards the start of the file gives a negative distance
        // and not a huge one. The first moved section sets the distance: if it goes from 12296 to
        // 16392, the others must move by 4096 too.
        auto moved = static_cast<std::int64_t>(is.sh_offset) - static_cast<std::int64_t>(was.sh_offset);
        if (!shift)
            shift = moved;
        EXPECT_EQ(moved, *shift) << original.section_name(i);
        // Alignments 0 and 1 both mean no constraint, and leaving out 0 also avoids a division by
        // zero.
        if (was.sh_addralign > 1) {
            EXPECT_EQ(is.sh_offset % was.sh_addralign, 0u) << original.section_name(i);
        }
    }
    // Section headers hold 8-byte fields, so the table that moved behind the payload must start on
    // a multiple of 8.
    EXPECT_EQ(made.header().e_shoff % 8, 0u);
}

TEST(LauncherTemplate, IsALauncherWithAnEmptyBlob)
{
    expect_payload_layout(TEMPLATE, "");
    std::string image = read_file(TEMPLATE);
    zirven::PayloadLayout layout = zirven::read_payload_layout(bytes_of(image), TEMPLATE);
    // Just the length field, which holds zero.
    EXPECT_EQ(layout.section_size, 8u);
}

// --- Packed and linked without a toolchain ------------------------------------

class PackedWithoutToolchain : public testing::Test {
protected:
    // Packs the sample once for each test. If an ASSERT fails here, GoogleTest skips the test's
    // body, so the tests can rely on a launcher being there.
    void SetUp() override
    {
        make_sample_app(app);
        RunResult result = zirven_without_toolchain(
            {"pack", "--quiet", app.string(), "--main", SAMPLE_MAIN, "-o", launcher.string()}, scratch.path());
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(result.err, "");
        // Drops the 8-byte length to leave the blob itself. If the section is missing, the empty
        // string makes substr throw, and the test fails here instead of going on with an empty
        // blob.
        blob = elf_section(launcher, PAYLOAD).value_or(Section{}).bytes.substr(8);
    }

    RunResult run_launcher(const fs::path& file)
    {
        fs::path tmp = scratch / "run-tmp";
        fs::create_directories(tmp);
        // The second argument holds a blank, to pass through the launcher an argument that must
        // not be split by a shell.
        return run({file.string(), "a", "b c"}, {{"TMPDIR", tmp.string()}});
    }

    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order of their declaration.
    ScratchDir scratch;
    fs::path app = scratch / "app";
    fs::path launcher = scratch / "launcher";
    std::string blob;
};

TEST_F(PackedWithoutToolchain, RunsAndHasTheLayoutOfALinkedLauncher)
{
    RunResult ran = run_launcher(launcher);
    EXPECT_EQ(ran.status, 7) << ran.err;
    EXPECT_EQ(ran.out, "args:a b c\nalpha\n");
    // The bits add up to 0755: 0700 for the owner, 050 for the group and 05 for others.
    EXPECT_EQ(fs::status(launcher).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    expect_payload_layout(launcher, blob);
    expect_template_sections_kept(launcher);
}

TEST_F(PackedWithoutToolchain, NeedsNoLibraryOnTheMachine)
{
    expect_needs_no_library(launcher);
}

struct StripCase {
    const char* label;
    std::vector<std::string> options;
};

using zirven_test::PrintTo;

// The fixture is already a testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class StrippedLauncher : public PackedWithoutToolchain, public testing::WithParamInterface<StripCase> {};

// strip rewrites the whole file from the section and segment tables: any
// table that disagrees with the bytes shows as a launcher that no longer runs.
TEST_P(StrippedLauncher, RunsAsBefore)
{
    RunResult before = run_launcher(launcher);
    fs::path stripped = scratch / "stripped";
    // strip changes its operand in place, so it gets a copy and the packed launcher stays as it
    // was.
    fs::copy_file(launcher, stripped);
    std::vector<std::string> argv{"strip"};
    argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
    argv.push_back(stripped.string());
    RunResult strip = run(argv);
    ASSERT_EQ(strip.status, 0) << strip.err;
    EXPECT_EQ(strip.err, "");

    RunResult after = run_launcher(stripped);
    EXPECT_EQ(after.status, before.status) << after.err;
    EXPECT_EQ(after.out, before.out);
    EXPECT_EQ(after.err, before.err);
    // Running alone would not show a payload that moved to a segment with other rights or is no
    // longer last, so the layout is checked again.
    expect_payload_layout(stripped, blob);
}

INSTANTIATE_TEST_SUITE_P(Options, StrippedLauncher,
                         testing::Values(StripCase{"plain", {}}, StripCase{"strip_all", {"--strip-all"}},
                                         StripCase{"strip_unneeded", {"--strip-unneeded"}}),
                         CaseLabel());

class LinkedBlobOfSize : public testing::TestWithParam<std::size_t> {};

// Sizes around the 8-byte alignment of the tables after the payload and the
// page the payload starts on: blobs framed as link requires (magic, trailer)
// around random bytes.
TEST_P(LinkedBlobOfSize, IsEmbeddedByteExactly)
{
    ScratchDir scratch;
    // The parameter is the size of the whole blob, framing included. It must be at least this
    // large, as the unsigned subtraction below would wrap round for less.
    const std::size_t framing = sizeof zirven::BLOB_MAGIC + zirven::BLOB_TRAILER_SIZE;
    std::string blob(zirven::BLOB_MAGIC, sizeof zirven::BLOB_MAGIC);
    blob += random_bytes(GetParam() - framing, static_cast<unsigned>(GetParam()));
    // The trailer holds the number of bytes in front of it, lowest byte first. In a blob of 4096
    // bytes with a trailer of n bytes, that number is 4096 - n.
    for (std::size_t i = 0; i < zirven::BLOB_TRAILER_SIZE; ++i)
        blob += static_cast<char>(((GetParam() - zirven::BLOB_TRAILER_SIZE) >> (8 * i)) & 0xff);
    fs::path blob_path = scratch / "hand-made.blob";
    write_file(blob_path, blob);
    fs::path launcher = scratch / "launcher";
    RunResult result = zirven_without_toolchain({"link", blob_path.string(), "-o", launcher.string()}, scratch.path());
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");

    expect_payload_layout(launcher, blob);
    expect_template_sections_kept(launcher);
    // Random bytes are no blob: the launcher loads and says so.
    RunResult ran = run({launcher.string()}, {{"TMPDIR", scratch.path().string()}});
    EXPECT_EQ(ran.status, 2) << ran.err;
    EXPECT_EQ(ran.out, "Error, couldn't decode attached data.\n");
}

// With the length field in front, blobs of 15, 16 and 17 bytes make sections of 23, 24 and 25:
// just below, at and just above a multiple of 8.
INSTANTIATE_TEST_SUITE_P(Sizes, LinkedBlobOfSize, testing::Values(11, 15, 16, 17, 4095, 4096, 4097, 65537));

TEST(LargeApplication, IsPackedAndRunsWithoutAToolchain)
{
    ScratchDir scratch;
    fs::path app = scratch / "app";
    // Incompressible: the blob is as large as the data.
    write_file(app / "data", random_bytes(24 * 1024 * 1024, 24), 0644);
    // The script finds its data beside itself, so the sum is right just when the data was unpacked
    // next to it. Reading from standard input keeps a file name out of the output of cksum, which
    // would differ between the two runs.
    write_file(app / "main", "#!/bin/sh\ncksum < \"$(dirname \"$0\")/data\"\n", 0755);
    fs::path launcher = scratch / "launcher";
    RunResult packed =
        zirven_without_toolchain({"pack", app.string(), "--main", "main", "-o", launcher.string()}, scratch.path());
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_GT(fs::file_size(launcher), 24u * 1024 * 1024);

    // With sh -c, the first operand after the script becomes $0, so the path needs no quoting
    // inside the script.
    RunResult expected = run({"/bin/sh", "-c", "cksum < \"$0\"", (app / "data").string()});
    ASSERT_EQ(expected.status, 0);
    fs::path tmp = scratch / "tmp";
    fs::create_directory(tmp);
    RunResult ran = run({launcher.string()}, {{"TMPDIR", tmp.string()}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, expected.out);
    // A directory used for this run alone, so whatever the launcher left behind in TMPDIR would
    // show here.
    EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
}

// --- Where the tool finds the template --------------------------------------

// The tool and the template copied into an installation's layout,
// <prefix>/bin/zirven and <prefix>/lib/zirven/zirven-launcher-template.
struct Installed {
    // Declared first because the paths below are built from it; the directory also lasts as long
    // as the installation does.
    ScratchDir scratch;
    fs::path prefix = scratch / "prefix";
    fs::path tool = prefix / "bin/zirven";
    fs::path installed_template = prefix / "lib/zirven/zirven-launcher-template";
    fs::path app = scratch / "app";
    // Holds nothing but the output, so a test can list it to see that a failed pack left no file
    // there, partial or temporary.
    fs::path out_dir = scratch / "out";
    fs::path output = out_dir / "launcher";

    Installed()
    {
        fs::create_directories(tool.parent_path());
        fs::create_directories(installed_template.parent_path());
        fs::create_directories(out_dir);
        fs::copy_file(ZIRVEN_TOOL, tool);
        fs::copy_file(TEMPLATE, installed_template);
        make_sample_app(app);
    }
    RunResult pack() const
    {
        // Runs the copied tool and not the built one, as the place of the executable is what these
        // tests vary.
        return zirven_without_toolchain({"pack", app.string(), "--main", SAMPLE_MAIN, "-o", output.string()},
                                        scratch.path(), tool.string());
    }
};

TEST(InstalledTool, PacksWithTheTemplateBesideIt)
{
    Installed installed;
    RunResult result = installed.pack();
    ASSERT_EQ(result.status, 0) << result.err;
    RunResult ran = run({installed.output.string()}, {{"TMPDIR", installed.scratch.path().string()}});
    EXPECT_EQ(ran.status, 7) << ran.err;
}

#ifdef ZIRVEN_AARCH64_TEMPLATE
TEST(InstalledTool, PacksAnAarch64ProgramWithTheAarch64TemplateBesideIt)
{
    Installed installed;
    const fs::path arm_template = installed.prefix / "lib/zirven/zirven-launcher-template-aarch64";
    fs::copy_file(ZIRVEN_AARCH64_TEMPLATE, arm_template);
    // The program is packed but not run, since the machine that runs the tests may not be an
    // aarch64 one; the check is on the launcher's own header.
    write_elf_header(installed.app / "arm-app", EM_AARCH64);
    RunResult result = zirven_without_toolchain(
        {"pack", "--quiet", installed.app.string(), "--main", "arm-app", "-o", installed.output.string()},
        installed.scratch.path(), installed.tool.string());
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string image = read_file(installed.output);
    // Must hold before the copy below, which would otherwise read past the end of a short file.
    ASSERT_GT(image.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header{};
    std::memcpy(&header, image.data(), sizeof header);
    EXPECT_EQ(header.e_machine, EM_AARCH64);
    // Made from the copy beside the tool: a copy that is not a template
    // fails the pack.
    write_file(arm_template, "broken", 0755);
    result = zirven_without_toolchain(
        {"pack", "--quiet", installed.app.string(), "--main", "arm-app", "-o", installed.output.string()},
        installed.scratch.path(), installed.tool.string());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(arm_template.string()), std::string::npos) << result.err;
}
#endif

TEST(InstalledTool, ReportsABrokenTemplateBesideItRatherThanUsingTheBuiltOne)
{
    Installed installed;
    std::string image = read_file(TEMPLATE);
    // The first 1000 bytes hold the whole 64-byte ELF header, so the file still passes as ELF, but
    // the section table that the header points to is cut off.
    write_file(installed.installed_template, image.substr(0, 1000), 0755);

    RunResult result = installed.pack();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "zirven: error: launcher template '" + installed.installed_template.string() +
                              "': section header table outside the file\n");
    EXPECT_EQ(list_dir(installed.out_dir), std::vector<std::string>{});
}

// --- Templates that must not be filled in ------------------------------------

struct DamageCase {
    const char* label;
    std::function<void(ElfImage&)> damage;
    // Searched for anywhere after the common prefix, so that a case fails if the template is
    // refused for another reason than the one it was made for.
    std::string message;  // a piece of the error
};


// Reads a copy of the entry, lets change edit it and writes it back. The index is found first, so
// the change may spoil what the lookup goes by.
void change_payload_section(ElfImage& image, const std::function<void(Elf64_Shdr&)>& change)
{
    std::size_t i = image.section_index(PAYLOAD);
    Elf64_Shdr s = image.section(i);
    change(s);
    image.set_section(i, s);
}

// As for the section: once change has set p_type to PT_NULL, payload_segment would no longer find
// the entry.
void change_payload_segment(ElfImage& image, const std::function<void(Elf64_Phdr&)>& change)
{
    std::size_t i = image.payload_segment();
    Elf64_Phdr p = image.segment(i);
    change(p);
    image.set_segment(i, p);
}

void change_header(ElfImage& image, const std::function<void(Elf64_Ehdr&)>& change)
{
    Elf64_Ehdr h = image.header();
    change(h);
    image.set_header(h);
}

// Each case gets a fresh copy of the sound template. The edits keep the rest consistent so that
// the intended check is the one that refuses it: 40 bytes, for example, is less than the 64 of an
// ELF header.
const DamageCase DAMAGE_CASES[] = {
    {"truncated", [](ElfImage& i) { i.bytes.resize(40); }, "too short for an ELF header"},
    {"not_elf", [](ElfImage& i) { i.bytes[1] = 'X'; }, "not an ELF file"},
    {"elf32", [](ElfImage& i) { i.bytes[EI_CLASS] = ELFCLASS32; }, "not a 64-bit ELF file"},
    {"big_endian", [](ElfImage& i) { i.bytes[EI_DATA] = ELFDATA2MSB; }, "not a little-endian ELF file"},
    {"other_machine", [](ElfImage& i) { change_header(i, [](Elf64_Ehdr& h) { h.e_machine = EM_RISCV; }); },
     "not an executable for x86_64 or aarch64"},
    {"relocatable_object", [](ElfImage& i) { change_header(i, [](Elf64_Ehdr& h) { h.e_type = ET_REL; }); },
     "not an executable"},
    {"no_section_headers",
     [](ElfImage& i) {
         // All three are cleared together, which is how an ELF file says that it has no section
         // table, so no stale offset or index remains.
         change_header(i, [](Elf64_Ehdr& h) {
             h.e_shoff = 0;
             h.e_shnum = 0;
             h.e_shstrndx = 0;
         });
     },
     "no usable section header table"},
    {"program_headers_past_the_end",
     [](ElfImage& i) {
         // Leaves room for exactly one entry at the end of the file: the table starts inside the
         // file, and its further entries lie outside.
         change_header(i, [&](Elf64_Ehdr& h) { h.e_phoff = i.bytes.size() - sizeof(Elf64_Phdr); });
     },
     "program header table outside the file"},
    {"no_payload_section",
     [](ElfImage& i) {
         // The NUL is part of the search, so a longer name that begins the same way is passed
         // over. Changing one letter keeps the length, and no offset in the file has to move.
         std::size_t at = i.bytes.find(std::string(PAYLOAD) + '\0');
         i.bytes[at + 1] = 'Z';
     },
     "no .zirven.payload section"},
    {"payload_section_twice",
     [](ElfImage& i) {
         // An existing entry takes over the payload's sh_name, so two entries share one string and
         // the table needs no new entry. The lookup by the old name still works below, as the file
         // has not changed yet.
         Elf64_Shdr comment = i.section(i.section_index(".comment"));
         comment.sh_name = i.section(i.section_index(PAYLOAD)).sh_name;
         i.set_section(i.section_index(".comment"), comment);
     },
     "more than one .zirven.payload section"},
    {"no_settings_section",
     [](ElfImage& i) {
         std::size_t at = i.bytes.find(std::string(zirven::SETTINGS_SECTION_NAME) + '\0');
         i.bytes[at + 1] = 'Z';
     },
     "no .zirven.settings section"},
    {"settings_filled_in",
     [](ElfImage& i) { i.bytes[i.section(i.section_index(zirven::SETTINGS_SECTION_NAME)).sh_offset] = '/'; },
     "section .zirven.settings is not all zero"},
    {"settings_reaching_into_the_payload",
     [](ElfImage& i) {
         // If the payload began at 1000 and the settings took 100 bytes, they would now start at
         // 901 and end at 1001, one byte too far.
         std::size_t n = i.section_index(zirven::SETTINGS_SECTION_NAME);
         Elf64_Shdr s = i.section(n);
         s.sh_offset = i.section(i.section_index(PAYLOAD)).sh_offset - zirven::SETTINGS_SIZE + 1; // its last byte in the payload
         i.set_section(n, s);
     },
     "does not lie before section .zirven.payload"},
    {"payload_without_contents", [](ElfImage& i) { change_payload_section(i, [](Elf64_Shdr& s) { s.sh_type = SHT_NOBITS; }); },
     "holds no file contents"},
    {"payload_not_loaded", [](ElfImage& i) { change_payload_section(i, [](Elf64_Shdr& s) { s.sh_flags &= ~SHF_ALLOC; }); },
     "is not loaded"},
    {"payload_writable", [](ElfImage& i) { change_payload_section(i, [](Elf64_Shdr& s) { s.sh_flags |= SHF_WRITE; }); },
     "is writable or executable"},
    {"payload_past_the_end",
     [](ElfImage& i) { change_payload_section(i, [&](Elf64_Shdr& s) { s.sh_size = i.bytes.size(); }); },
     "outside the file"},
    {"length_field_wrong",
     [](ElfImage& i) { i.bytes[i.section(i.section_index(PAYLOAD)).sh_offset] = 5; },
     "does not start with the length of the blob"},
    {"payload_in_no_segment", [](ElfImage& i) { change_payload_segment(i, [](Elf64_Phdr& p) { p.p_type = PT_NULL; }); },
     "is in no loadable segment"},
    {"segment_goes_on_in_the_file",
     [](ElfImage& i) {
         change_payload_segment(i, [](Elf64_Phdr& p) {
             // Both sizes grow by the same amount, as a segment with more bytes in the file than
             // in memory would be wrong in a way of its own.
             p.p_filesz += 16;
             p.p_memsz += 16;
         });
     },
     "goes on after it"},
    {"segment_goes_on_in_memory", [](ElfImage& i) { change_payload_segment(i, [](Elf64_Phdr& p) { p.p_memsz += 4096; }); },
     "goes on after it"},
    {"segment_writable", [](ElfImage& i) { change_payload_segment(i, [](Elf64_Phdr& p) { p.p_flags |= PF_W; }); },
     "is writable"},
    {"address_mismatch", [](ElfImage& i) { change_payload_section(i, [](Elf64_Shdr& s) { s.sh_addr += 16; }); },
     "does not match its segment"},
    {"another_segment_above",
     [](ElfImage& i) {
         // A copy taken before the loop. Just the address of the other segment changes, so
         // payload_segment, which goes by file offsets, still finds the payload's.
         const Elf64_Phdr payload = i.segment(i.payload_segment());
         for (std::size_t n = 0; n < i.header().e_phnum; ++n) {
             Elf64_Phdr p = i.segment(n);
             if (p.p_type == PT_LOAD && n != i.payload_segment()) {
                 // Places the first other loadable segment 1 MiB above the payload's start. One is
                 // enough to make the payload no longer the last by address, hence the return.
                 p.p_vaddr = payload.p_vaddr + 0x100000;
                 i.set_segment(n, p);
                 return;
             }
         }
     },
     "not in the last loadable segment"},
    {"loaded_section_after_the_payload",
     [](ElfImage& i) {
         std::size_t n = i.section_index(".comment");
         Elf64_Shdr s = i.section(n);
         // The section keeps its place behind the payload and is just marked as loaded, since it
         // is loaded sections that must not be shifted when the payload grows.
         s.sh_flags |= SHF_ALLOC;
         i.set_section(n, s);
     },
     "section .comment is loaded from after"},
    {"section_inside_the_payload",
     [](ElfImage& i) {
         std::size_t n = i.section_index(".comment");
         Elf64_Shdr s = i.section(n);
         s.sh_offset = i.section(i.section_index(PAYLOAD)).sh_offset;
         i.set_section(n, s);
     },
     "section .comment overlaps"},
    {"huge_alignment_after_the_payload",
     [](ElfImage& i) {
         std::size_t n = i.section_index(".comment");
         Elf64_Shdr s = i.section(n);
         // A power of two, so well formed as an alignment, but 1 TiB: rounding the next offset up
         // to it would make an enormous file. The 64-bit type is needed, as a plain int cannot be
         // shifted by 40.
         s.sh_addralign = std::uint64_t{1} << 40;
         i.set_section(n, s);
     },
     "unusable alignment of section .comment"},
};

class DamagedTemplate : public testing::TestWithParam<DamageCase> {};

// The constructor alone must refuse the template, before anything is written through the writer.
TEST_P(DamagedTemplate, IsRefusedWithTheReason)
{
    ScratchDir scratch;
    ElfImage image(read_file(TEMPLATE));
    GetParam().damage(image);
    fs::path damaged = scratch / "template";
    write_file(damaged, image.bytes, 0755);
    fs::path output = scratch / "output";

    try {
        zirven::LauncherWriter writer(damaged, output);
        ADD_FAILURE() << "accepted";
    } catch (const zirven::Error& e) {
        // The prefix must stand at position 0 and name the damaged copy, so that the user learns
        // which file is at fault; the reason may stand anywhere in the text.
        EXPECT_EQ(std::string(e.what()).rfind("launcher template '" + damaged.string() + "': ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedTemplate, testing::ValuesIn(DAMAGE_CASES),
                         CaseLabel());

TEST(MissingTemplate, IsReportedByItsPath)
{
    ScratchDir scratch;
    try {
        // Nothing creates this path, so opening it fails. The whole message is compared, including
        // the system's own text for the error.
        zirven::LauncherWriter writer(scratch / "none", scratch / "output");
        ADD_FAILURE() << "accepted";
    } catch (const zirven::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot read launcher template '" + (scratch / "none").string() + "': No such file or directory");
    }
}

} // namespace
} // namespace zirven_test
