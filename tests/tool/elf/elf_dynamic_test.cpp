// What the tool reads of an ELF object for bundling and listing: the
// dynamic facts of objects that the linker made and of ones written by hand
// (every field, every kind of damage), the refusal text of objects it does
// not read, symbol version order, and a libc's release and ABI note.
#include "zirven/elf/elf_dynamic.hpp"
#include "zirven/system/error.hpp"

#include "support/cases.hpp"
#include "support/elf_fixtures.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using zirven_test::CaseLabel;
using zirven_test::ElfImage;
using zirven_test::ElfSegment;
using zirven_test::PrintTo;

// A view, not a copy: the string must outlive the span. That is why the tests keep each object in
// a named local before reading it.
std::span<const std::byte> bytes_of(const std::string& text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

template <typename T>
std::string raw(const T& value)
{
    // Copies the value's bytes as they lie in memory, so records come out in this machine's byte
    // order. T must be trivially copyable, and callers zero the records first so that unset fields
    // are written as 0.
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// --- Objects written by hand ------------------------------------------------------

// What a hand-made object's dynamic segment says.
struct Dynamic {
    // With all defaults the object is still well formed: it has a string table and no names. Tests
    // set just the fields they are about.
    std::vector<std::string> needed;
    // An absent value writes no entry at all, which differs from an entry holding an empty string.
    std::optional<std::string> rpath, runpath, soname;
    // 0 leaves the DT_FLAGS_1 entry out.
    std::uint64_t flags_1 = 0;
    std::vector<std::string> versions;          // one DT_VERNEED entry asking for these
    std::optional<std::string> interpreter;     // a PT_INTERP segment holding it and a NUL
    std::uint16_t type = ET_DYN;
    bool string_table = true;                   // DT_STRTAB present
    // Unsigned, so a value of -1 cast to this type wraps in the sum and makes DT_STRSZ one byte
    // short.
    std::uint64_t extra_string_size = 0;        // added to DT_STRSZ
    // Written as given, without adding a string, so it can point outside the table.
    std::optional<std::uint64_t> needed_index;  // one more DT_NEEDED, at this string index
};

// The image: a string table, version needs, the interpreter and the dynamic
// segment, in that order, each a segment of its own (the first two of type
// PT_NULL: data that only the dynamic segment points at).
ElfImage image_of(const Dynamic& d)
{
    // Index 0 is the empty string, as ELF string tables require, so the first name added gets
    // index 1.
    std::string strings(1, '\0');
    // Returns the index at which the text starts. After "libz.so.1" at 1, which takes ten bytes
    // with its NUL, "libc.so.6" lands at 11.
    auto add = [&strings](const std::string& text) {
        const std::uint64_t at = strings.size();
        strings += text + '\0';
        return at;
    };
    std::vector<Elf64_Dyn> entries;
    auto entry = [&entries](std::int64_t tag, std::uint64_t value) {
        Elf64_Dyn dyn{};
        dyn.d_tag = tag;
        dyn.d_un.d_val = value;
        entries.push_back(dyn);
    };
    // DT_NEEDED entries keep the order of the vector, and the reader is expected to report them in
    // that order.
    for (const std::string& name : d.needed)
        entry(DT_NEEDED, add(name));
    if (d.needed_index)
        entry(DT_NEEDED, *d.needed_index);
    if (d.rpath)
        entry(DT_RPATH, add(*d.rpath));
    if (d.runpath)
        entry(DT_RUNPATH, add(*d.runpath));
    if (d.soname)
        entry(DT_SONAME, add(*d.soname));
    if (d.flags_1 != 0)
        entry(DT_FLAGS_1, d.flags_1);
    // The version names must join the string table here, before it is copied into the image below;
    // a string added later would have an index but no bytes.
    std::vector<std::uint64_t> version_names;
    for (const std::string& version : d.versions)
        version_names.push_back(add(version));

    std::string needs;
    if (!d.versions.empty()) {
        Elf64_Verneed need{};
        need.vn_version = 1;
        need.vn_cnt = static_cast<Elf64_Half>(d.versions.size());
        // Offsets in this section count from the record that holds them: the first auxiliary entry
        // follows directly after the need. The zeroed vn_next marks this need as the last.
        need.vn_aux = sizeof need;
        needs += raw(need);
        for (std::size_t i = 0; i < version_names.size(); ++i) {
            Elf64_Vernaux aux{};
            aux.vna_name = static_cast<Elf64_Word>(version_names[i]);
            // The distance to the next auxiliary entry, 0 on the last one. With two versions the
            // first holds sizeof aux and the second 0.
            aux.vna_next = i + 1 < version_names.size() ? sizeof aux : 0;
            needs += raw(aux);
        }
    }

    ElfImage image;
    image.type = d.type;
    // The order of these calls fixes the segment numbers used here and in the tests: 0 strings, 1
    // version needs, 2 interpreter, 3 dynamic.
    image.segments.push_back({PT_NULL, strings});
    image.segments.push_back({PT_NULL, needs});
    // Without an interpreter the segment stays as an empty PT_NULL, so the numbers of the segments
    // do not shift.
    const std::uint32_t interpreter_type = d.interpreter ? PT_INTERP : PT_NULL;
    image.segments.push_back({interpreter_type, d.interpreter ? *d.interpreter + '\0' : ""});
    // The dynamic segment comes last: the offsets before it count its
    // program header, not its bytes.
    image.segments.push_back({PT_DYNAMIC, ""});
    // DT_STRTAB is an address by definition, yet a file offset goes in. This relies on the image
    // loading its segments at addresses equal to their offsets.
    if (d.string_table)
        entry(DT_STRTAB, zirven_test::elf_segment_offset(image, 0));
    // Computed after the last string was added, since the size has to cover all of them.
    entry(DT_STRSZ, strings.size() + d.extra_string_size);
    if (!d.versions.empty()) {
        entry(DT_VERNEED, zirven_test::elf_segment_offset(image, 1));
        entry(DT_VERNEEDNUM, 1);
    }
    // Ends the entries; the ELF format has readers stop at DT_NULL.
    entry(DT_NULL, 0);
    std::string dynamic;
    for (const Elf64_Dyn& dyn : entries)
        dynamic += raw(dyn);
    // Filled in last, because the entries hold offsets that are known once the earlier segments
    // and the number of program headers are settled.
    image.segments.back().bytes = dynamic;
    return image;
}

std::string object_of(const Dynamic& d)
{
    return zirven_test::elf_image(image_of(d));
}

TEST(DynamicFacts, EveryFieldOfAHandMadeObjectIsRead)
{
    Dynamic d;
    d.needed = {"libz.so.1", "libc.so.6"};
    // Both search paths are set at once: the reader has to report each as found and leave any
    // choice between them to its caller.
    d.rpath = "$ORIGIN/../lib";
    d.runpath = "/opt/lib:/usr/local/lib";
    d.soname = "libexample.so.3";
    d.flags_1 = DF_1_PIE | DF_1_NOW;
    d.versions = {"GLIBC_2.2.5", "GLIBC_2.34"};
    d.interpreter = "/lib64/ld-linux-x86-64.so.2";
    const std::string object = object_of(d);

    const std::optional<zirven::DynamicFacts> facts = zirven::read_dynamic_facts(bytes_of(object), "'x'");
    ASSERT_TRUE(facts.has_value());
    EXPECT_TRUE(facts->shared_object);
    EXPECT_EQ(facts->machine, EM_X86_64);
    EXPECT_EQ(facts->interpreter, d.interpreter);
    // Builds the image a second time to ask where segment 2 lies; image_of gives the same layout
    // for the same input.
    EXPECT_EQ(facts->interpreter_offset, zirven_test::elf_segment_offset(image_of(d), 2));
    // The size counts the closing NUL, 28 bytes for this path of 27 characters, while the
    // interpreter string is returned without it.
    EXPECT_EQ(facts->interpreter_size, d.interpreter->size() + 1);
    EXPECT_THAT(facts->needed, ElementsAre("libz.so.1", "libc.so.6"));
    EXPECT_EQ(facts->rpath, d.rpath);
    EXPECT_EQ(facts->runpath, d.runpath);
    EXPECT_EQ(facts->soname, d.soname);
    EXPECT_EQ(facts->flags_1, DF_1_PIE | DF_1_NOW);
    EXPECT_THAT(facts->version_needs, ElementsAre("GLIBC_2.2.5", "GLIBC_2.34"));
    EXPECT_FALSE(facts->imports_iconv_open) << "no section headers: no symbol table to find it in";
    EXPECT_TRUE(facts->is_executable()) << "a PIE";
}

// Which objects are programs to start: an interpreter, and ET_EXEC, the PIE
// flag or no soname (libc.so.6 has an interpreter and a soname).
struct ExecutableCase {
    const char* label;
    std::uint16_t type;
    bool interpreter;
    std::uint64_t flags_1;
    bool soname;
    bool executable;
};

class Executable : public testing::TestWithParam<ExecutableCase> {};

TEST_P(Executable, IsAProgramToStart)
{
    const ExecutableCase& c = GetParam();
    Dynamic d;
    d.type = c.type;
    d.flags_1 = c.flags_1;
    if (c.interpreter)
        d.interpreter = "/lib/ld.so";
    if (c.soname)
        d.soname = "libx.so.1";
    const std::string object = object_of(d);
    const std::optional<zirven::DynamicFacts> facts = zirven::read_dynamic_facts(bytes_of(object), "'x'");
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->is_executable(), c.executable);
}

// The first three rows have an interpreter and meet one of the other conditions each: ET_EXEC, the
// PIE flag, no soname. The fourth has an interpreter and meets none of them. The last two lack the
// interpreter, which settles the answer even for ET_EXEC.
const ExecutableCase EXECUTABLE_CASES[] = {
    {"fixed_address_program", ET_EXEC, true, 0, false, true},
    {"pie_with_a_soname", ET_DYN, true, DF_1_PIE, true, true},
    {"shared_object_without_soname", ET_DYN, true, 0, false, true},
    {"library_with_an_interpreter", ET_DYN, true, 0, true, false},
    {"library", ET_DYN, false, 0, true, false},
    {"fixed_address_program_without_interpreter", ET_EXEC, false, 0, false, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, Executable, testing::ValuesIn(EXECUTABLE_CASES), CaseLabel());

// Damage: every offset is checked, and the message names the object and
// what lies where it should not.
struct DamageCase {
    const char* label;
    std::function<std::string()> object;
    std::string message;   // after "ELF file 'x' is damaged: "
};

class Damage : public testing::TestWithParam<DamageCase> {};

TEST_P(Damage, IsAnErrorNamingWhatIsWrong)
{
    const DamageCase& c = GetParam();
    const std::string object = c.object();
    // Catches zirven::Error alone: any other exception leaves the test body and gtest reports it
    // as a failure. A normal return is a failure too, through ADD_FAILURE.
    try {
        (void)zirven::read_dynamic_facts(bytes_of(object), "'x'");
        ADD_FAILURE() << "a damaged object was read";
    } catch (const zirven::Error& error) {
        // Compares the whole text, so the object's name, the fixed opening and the description all
        // have to match.
        EXPECT_EQ(std::string(error.what()), "ELF file 'x' is damaged: " + c.message);
    }
}

std::string with_segment(std::uint32_t type, std::uint64_t offset, std::uint64_t size)
{
    ElfImage image;
    // The segment holds 16 bytes whatever its header claims. Note the order: the size comes before
    // the offset here, the reverse of the function's parameters.
    image.segments.push_back({type, std::string(16, 'x'), size, offset});
    return zirven_test::elf_image(image);
}

// Segments are tried with a start past the end, with a start inside and a size that runs over, and
// with an interpreter of size 0, which cannot hold even its NUL. The wrapping offset is 2^64 - 5:
// adding 16 gives 11, which would pass a bounds check that compares the plain sum with the file
// size.
const DamageCase DAMAGE_CASES[] = {
    {"program_headers_past_the_end",
     [] {
         std::string object = object_of({});
         // Leaves the ELF header and one program header, while the header still announces all of
         // them.
         return object.substr(0, sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr));
     },
     "a header lies past its end"},
    {"interpreter_past_the_end", [] { return with_segment(PT_INTERP, 1 << 20, 16); },
     "the interpreter segment lies past its end"},
    {"interpreter_running_past_the_end", [] { return with_segment(PT_INTERP, 64, 1 << 20); },
     "the interpreter segment lies past its end"},
    {"empty_interpreter", [] { return with_segment(PT_INTERP, 64, 0); }, "the interpreter segment lies past its end"},
    {"dynamic_past_the_end", [] { return with_segment(PT_DYNAMIC, 1 << 20, 16); },
     "the dynamic segment lies past its end"},
    {"dynamic_offset_that_wraps", [] { return with_segment(PT_DYNAMIC, ~0ULL - 4, 16); },
     "the dynamic segment lies past its end"},
    {"no_string_table",
     [] {
         Dynamic d;
         // Leaves out DT_STRTAB; DT_STRSZ is still written, so a size alone must not pass for a
         // table.
         d.string_table = false;
         return object_of(d);
     },
     "the dynamic segment has no string table"},
    {"string_table_past_the_end",
     [] {
         Dynamic d;
         d.extra_string_size = 1 << 20;
         return object_of(d);
     },
     "the dynamic string table lies past its end"},
    {"name_outside_the_string_table",
     [] {
         Dynamic d;
         // The table of this object is a single NUL, so index 4096 lies far outside it although
         // the table itself is sound.
         d.needed_index = 4096;
         return object_of(d);
     },
     "a dynamic string lies outside its table"},
    {"name_without_its_end",
     [] {
         // The last string loses its NUL: DT_STRSZ one byte short.
         Dynamic d;
         // The name starts at index 1 in a table of 11 bytes. With DT_STRSZ at 10 the table stops
         // right after the final "6", before the NUL.
         d.needed = {"libc.so.6"};
         d.extra_string_size = static_cast<std::uint64_t>(-1);
         return object_of(d);
     },
     "a dynamic string has no end"},
    {"string_table_outside_every_loaded_segment",
     [] {
         ElfImage image = image_of({});
         // The string table's bytes are still in the file, but no loaded segment covers its
         // address, so the address cannot be turned into a file offset.
         image.load_all = false;
         return zirven_test::elf_image(image);
     },
     "an address of the dynamic segment is outside every loaded segment"},
    {"version_need_past_the_end",
     [] {
         // The version needs' segment cut off: the auxiliary entries that
         // vn_aux points at lie past the end.
         Dynamic d;
         d.versions = {"GLIBC_2.34"};
         std::string object = object_of(d);
         ElfImage image = image_of(d);
         const std::uint64_t needs = zirven_test::elf_segment_offset(image, 1);
         Elf64_Verneed need{};
         // memcpy both ways, since a record inside a string's buffer need not be aligned for its
         // type.
         std::memcpy(&need, object.data() + needs, sizeof need);
         // The file keeps its length; vn_aux alone changes, from just after the need to 1 MiB
         // beyond it.
         need.vn_aux = 1 << 20;
         std::memcpy(object.data() + needs, &need, sizeof need);
         return object;
     },
     "a version need lies past its end"},
};
INSTANTIATE_TEST_SUITE_P(Cases, Damage, testing::ValuesIn(DAMAGE_CASES), CaseLabel());

// Files that read_dynamic_facts passes over, and what a refusal calls them.
struct PassedOverCase {
    const char* label;
    std::function<std::string()> file;
    std::string text;   // unbundled_elf_text's
};

class PassedOver : public testing::TestWithParam<PassedOverCase> {};

TEST_P(PassedOver, IsNoObjectToReadAndIsNamedAsWhatItIs)
{
    const PassedOverCase& c = GetParam();
    const std::string file = c.file();
    // No value, as opposed to an exception: a file that is not for this reader is no damaged
    // object.
    EXPECT_EQ(zirven::read_dynamic_facts(bytes_of(file), "'x'"), std::nullopt);
    EXPECT_EQ(zirven::unbundled_elf_text(bytes_of(file)), c.text);
}

// Edits the ELF header of an otherwise sound object, so the outcome depends on the changed fields
// alone.
std::string with_header(std::function<void(Elf64_Ehdr&)> change)
{
    std::string object = object_of({});
    Elf64_Ehdr header;
    std::memcpy(&header, object.data(), sizeof header);
    change(header);
    std::memcpy(object.data(), &header, sizeof header);
    return object;
}

// The script is 17 bytes, less than an ELF header, so its length decides before its contents do.
// The magic is split into two literals because the E would otherwise be read as another hex digit
// of \x7f.
const PassedOverCase PASSED_OVER_CASES[] = {
    {"script", [] { return std::string("#!/bin/sh\nexit 0\n"); }, "a file too short for an ELF header"},
    {"magic_alone", [] { return std::string("\x7f" "ELF"); }, "a file too short for an ELF header"},
    {"thirty_two_bit_program", [] { return with_header([](Elf64_Ehdr& h) {
         // The rest of the file stays in 64-bit layout. That does no harm to the text expected
         // here, as e_ident, e_type and e_machine lie at the same offsets in both classes.
         h.e_ident[EI_CLASS] = ELFCLASS32;
         h.e_machine = EM_386;
         h.e_type = ET_EXEC;
     }); },
     "a 32-bit ELF program for ELF machine 3"},
    {"big_endian_program", [] { return with_header([](Elf64_Ehdr& h) {
         h.e_ident[EI_DATA] = ELFDATA2MSB;
         // Shifting by 8 stores the number with its bytes swapped: 21 is 0x0015 and becomes
         // 0x1500, which a little-endian machine writes as 00 15. Read as big-endian that is 21
         // again.
         h.e_machine = static_cast<std::uint16_t>(EM_PPC64 << 8);
         h.e_type = static_cast<std::uint16_t>(ET_DYN << 8);
     }); },
     "a 64-bit big-endian ELF program for ELF machine 21"},
    {"machine_without_a_launcher", [] { return with_header([](Elf64_Ehdr& h) { h.e_machine = EM_RISCV; }); },
     "a 64-bit ELF program for ELF machine 243"},
    {"relocatable_object", [] { return with_header([](Elf64_Ehdr& h) { h.e_type = ET_REL; }); },
     "a 64-bit ELF file that is no program for x86_64"},
};
INSTANTIATE_TEST_SUITE_P(Cases, PassedOver, testing::ValuesIn(PASSED_OVER_CASES), CaseLabel());

// --- Objects that the linker made ----------------------------------------------

// Facts as the compiler and linker of this machine write them.
struct LinkedCase {
    const char* label;
    zirven_test::ElfKind kind;
    std::vector<std::string> options;
    // Holds the expectations as code, since each case looks at different fields. It runs after the
    // test has made sure that there are facts.
    std::function<void(const zirven::DynamicFacts&)> check;
};

class Linked : public testing::TestWithParam<LinkedCase> {
protected:
    zirven_test::ScratchDir scratch_;
};

TEST_P(Linked, FactsAreTheLinkersOwn)
{
    const LinkedCase& c = GetParam();
    const fs::path object = scratch_ / "object";
    // A returned text is the reason why the object could not be built. The test is then skipped,
    // because that says nothing about the reader.
    if (std::optional<std::string> why = zirven_test::build_elf(object, c.kind, c.options))
        GTEST_SKIP() << *why;
    const std::string bytes = zirven_test::read_file(object);
    const std::optional<zirven::DynamicFacts> facts = zirven::read_dynamic_facts(bytes_of(bytes), "'object'");
    ASSERT_TRUE(facts.has_value());
    c.check(*facts);
}

// The linker's default for new dtags varies between systems, so the cases name it: enabled, -rpath
// becomes DT_RUNPATH, and disabled, DT_RPATH. Each case checks that the other field stays empty.
const LinkedCase LINKED_CASES[] = {
    {"program",
     zirven_test::ElfKind::program,
     {},
     [](const zirven::DynamicFacts& f) {
         EXPECT_TRUE(f.interpreter.has_value());
         EXPECT_TRUE(f.is_executable());
         EXPECT_THAT(f.needed, Contains("libc.so.6"));
         EXPECT_THAT(f.version_needs, Contains(testing::StartsWith("GLIBC_2.")));
     }},
    {"library_with_soname_and_runpath",
     zirven_test::ElfKind::shared_object,
     {"-Wl,-soname,libfixture.so.2", "-Wl,--enable-new-dtags", "-Wl,-rpath,/opt/a:$ORIGIN"},
     [](const zirven::DynamicFacts& f) {
         EXPECT_FALSE(f.interpreter.has_value());
         EXPECT_FALSE(f.is_executable());
         EXPECT_EQ(f.soname, "libfixture.so.2");
         // $ORIGIN comes back as written; reading the facts does not expand it.
         EXPECT_EQ(f.runpath, "/opt/a:$ORIGIN");
         EXPECT_EQ(f.rpath, std::nullopt);
     }},
    {"program_with_rpath",
     zirven_test::ElfKind::program,
     {"-Wl,--disable-new-dtags", "-Wl,-rpath,/opt/r"},
     [](const zirven::DynamicFacts& f) {
         EXPECT_EQ(f.rpath, "/opt/r");
         EXPECT_EQ(f.runpath, std::nullopt);
     }},
    {"static_program",
     zirven_test::ElfKind::program,
     {"-static"},
     [](const zirven::DynamicFacts& f) {
         // The reader still returns facts for a static program, just without an interpreter or
         // needed libraries.
         EXPECT_FALSE(f.interpreter.has_value());
         EXPECT_TRUE(f.needed.empty());
         EXPECT_FALSE(f.is_executable()) << "nothing to bundle: no loader starts it";
     }},
};
INSTANTIATE_TEST_SUITE_P(Cases, Linked, testing::ValuesIn(LINKED_CASES), CaseLabel());

// An undefined iconv_open in the dynamic symbol table: the bundle then needs
// glibc's gconv modules.
TEST(DynamicFacts, AnImportOfIconvOpenIsFound)
{
    zirven_test::ScratchDir scratch;
    const fs::path source = scratch / "iconv.c";
    // The program uses the call's result, so the import cannot be dropped as unneeded.
    zirven_test::write_file(source, "#include <iconv.h>\n"
                                    "int main(void) { return iconv_open(\"UTF-8\", \"UTF-16\") == (iconv_t)-1; }\n");
    const fs::path with = scratch / "with", without = scratch / "without";
    // env looks cc up in PATH, so no fixed place for the compiler is assumed.
    zirven_test::RunResult built = zirven_test::run({"/usr/bin/env", "cc", "-o", with.string(), source.string()});
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_FALSE(zirven_test::build_elf(without, zirven_test::ElfKind::program, {}).has_value());
    // The second program does not call iconv_open; without it a reader that answers true for any
    // linked program would pass.
    for (const auto& [path, imports] : {std::pair{with, true}, std::pair{without, false}}) {
        const std::string bytes = zirven_test::read_file(path);
        const std::optional<zirven::DynamicFacts> facts = zirven::read_dynamic_facts(bytes_of(bytes), "'x'");
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(facts->imports_iconv_open, imports) << path;
    }
}

// --- Versions and a libc's own facts -------------------------------------------

struct VersionCase {
    const char* a;
    const char* b;
    bool less;
};

TEST(DynamicFacts, VersionsCompareNumberByNumber)
{
    // Text order would put 2.34 before 2.4 and 2.17 before 2.9; here 34 > 4 and 17 > 9 decide. A
    // version that is a prefix of another is the lesser, and an empty one comes before any
    // release. Equal versions are not less in either direction, as sorting requires.
    const VersionCase cases[] = {
        {"GLIBC_2.4", "GLIBC_2.34", true},   {"GLIBC_2.34", "GLIBC_2.4", false}, {"GLIBC_2.2.5", "GLIBC_2.3", true},
        {"GLIBC_2.3", "GLIBC_2.2.5", false}, {"GLIBC_2.3", "GLIBC_2.3", false},  {"GLIBC_2.3", "GLIBC_2.3.1", true},
        {"", "GLIBC_2.0", true},             {"", "", false},                    {"GLIBC_2.0", "", false},
        {"GLIBC_2.17", "GLIBC_2.9", false},
    };
    for (const VersionCase& c : cases)
        EXPECT_EQ(zirven::version_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(DynamicFacts, TheReleaseIsTheLibcsBanner)
{
    // The number after "release version" counts, not the one in the package's parentheses. Its
    // digits and inner dots are kept and a dot at the end is dropped, so "2.36." gives 2.36 and
    // "2." gives 2. Without a digit there the result is empty.
    const std::pair<std::string, std::string> cases[] = {
        {"GNU C Library (Debian GLIBC 2.36-9) stable release version 2.36.\n", "2.36"},
        {"release version 2.31.9000 and more", "2.31.9000"},
        {"release version 2.", "2"},
        {"release version x", ""},
        {"no banner at all", ""},
        {"", ""},
    };
    for (const auto& [text, release] : cases)
        EXPECT_EQ(zirven::glibc_release(bytes_of(text)), release) << text;
}

// The NT_GNU_ABI_TAG note: the oldest kernel, "<major>.<minor>.<sub>".
std::string note(std::uint32_t type, const std::string& name, const std::vector<std::uint32_t>& words)
{
    Elf64_Nhdr header{};
    // Counts the name as passed in, so the caller has to include the NUL that the note format
    // wants.
    header.n_namesz = static_cast<Elf64_Word>(name.size());
    header.n_descsz = static_cast<Elf64_Word>(words.size() * 4);
    header.n_type = type;
    std::string bytes = raw(header) + name;
    // Pads the name to a multiple of four. The header is 12 bytes, itself such a multiple, so
    // rounding the whole string works: with "GNU" and its NUL it is 16 and stays 16, with one
    // character more it would go from 17 to 20.
    bytes.resize((bytes.size() + 3) & ~std::size_t{3}, '\0');
    for (std::uint32_t word : words)
        bytes += raw(word);
    return bytes;
}

std::string with_notes(const std::string& notes)
{
    ElfImage image;
    image.segments.push_back({PT_NOTE, notes});
    return zirven_test::elf_image(image);
}

TEST(DynamicFacts, TheOldestKernelIsTheAbiNotes)
{
    // The first word is the system, 0 for Linux, and the other three are the version, here 3.2.0.
    // The NUL is added to a std::string because one built from the literal alone stops before it.
    const std::string abi_tag = note(NT_GNU_ABI_TAG, std::string("GNU") + '\0', {0, 3, 2, 0});
    // The build ID case makes the reader step over another note first. Then come a foreign owner
    // name, a description of two words instead of four, and a note cut by 4 bytes whose header
    // still announces 16. These, like an empty segment and a file that is not ELF, give an empty
    // string and no exception.
    const std::pair<std::string, std::string> cases[] = {
        {with_notes(abi_tag), "3.2.0"},
        {with_notes(note(NT_GNU_BUILD_ID, std::string("GNU") + '\0', {1, 2, 3, 4}) + abi_tag), "3.2.0"},
        {with_notes(note(NT_GNU_ABI_TAG, std::string("XYZ") + '\0', {0, 3, 2, 0})), ""},
        {with_notes(note(NT_GNU_ABI_TAG, std::string("GNU") + '\0', {0, 3})), ""},
        {with_notes(abi_tag.substr(0, abi_tag.size() - 4)), ""},
        {with_notes(""), ""},
        {"not an ELF file", ""},
    };
    for (const auto& [file, kernel] : cases)
        EXPECT_EQ(zirven::abi_tag_kernel(bytes_of(file)), kernel);
}

} // namespace
