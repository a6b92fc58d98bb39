// A bundle's interpreter slots and gconv directory, in process: the slot
// that the launcher writes into each executable it unpacks, for settings
// encoded as the tool packs them.
#include "bundle_directory.h"
#include "bundled_loader.h"
#include "extract.h"
#include "payload_reader.h"
#include "settings.h"
#include "state.h"
#include "support/cases.hpp"
#include "support/elf_fixtures.hpp"
#include "support/launcher_state.hpp"
#include "support/zstd_frames.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>
#include <zirven/settings_rules.h>

namespace {

using testing::ExitedWithCode;
using zirven_test::CaseLabel;
using zirven_test::ElfImage;
using zirven_test::ElfSegment;
using zirven_test::PrintTo;

// A segment of size bytes that holds text, padded with NULs.
std::string padded(const std::string& text, std::size_t size)
{
    std::string bytes = text;
    bytes.resize(size, '\0');
    return bytes;
}

// A program whose only segment besides its PT_LOAD is the interpreter's.
std::string program_with_interpreter(const std::string& segment)
{
    ElfImage image;
    image.segments.push_back({PT_INTERP, segment});
    return zirven_test::elf_image(image);
}

// The bytes of the interpreter segment in a program made by
// program_with_interpreter.
std::string interpreter_of(const std::string& program, std::size_t size)
{
    ElfImage image;
    image.segments.push_back({PT_INTERP, std::string(size, '\0')});
    return program.substr(zirven_test::elf_segment_offset(image, 0), size);
}

class BundledLoader : public testing::Test {
protected:
    void SetUp() override
    {
        zirven_test::reset_launcher_state();
        zirven::LauncherSettings bundle;
        bundle.flags = zirven::SETTINGS_FLAG_LOADER_SLOTS | zirven::SETTINGS_FLAG_GCONV;
        zirven_test::use_settings(bundle);
        strcpy(launcher_state.extraction_dir, extraction_dir_.c_str());
    }
    void TearDown() override { zirven_test::reset_launcher_state(); }

    // Writes content to the target path and points its slot, if any, at the
    // bundled loader; returns what the file holds afterwards.
    std::string fill_slot(const std::string& content)
    {
        const std::string path = scratch_ / "program";
        zirven_test::write_file(path, content, 0755);
        strcpy(launcher_state.target_path, path.c_str());
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        point_at_bundled_loader(fd);
        close(fd);
        return zirven_test::read_file(path);
    }

    zirven_test::ScratchDir scratch_;
    const std::string extraction_dir_ = scratch_ / "run";
};

// What becomes of a program's interpreter segment: written with the
// extraction directory when it is a slot, left as it is otherwise.
struct SlotCase {
    const char* label;
    std::string segment;                   // the PT_INTERP segment's bytes as packed
    std::optional<std::string> filled;     // its text afterwards, before the padding; none: unchanged
};

class Slots : public BundledLoader, public testing::WithParamInterface<SlotCase> {};

TEST_P(Slots, OnlyARelativeNameWithRoomIsFilled)
{
    const SlotCase& c = GetParam();
    const std::string program = program_with_interpreter(c.segment);
    const std::string after = fill_slot(program);
    ASSERT_EQ(after.size(), program.size());
    const std::string segment = interpreter_of(after, c.segment.size());
    if (!c.filled) {
        EXPECT_EQ(after, program);
        return;
    }
    const std::string expected = extraction_dir_ + "/" + *c.filled;
    EXPECT_EQ(segment.substr(0, segment.find('\0')), expected);
    // The rest of the file is as it was.
    EXPECT_EQ(after.substr(0, after.size() - c.segment.size()), program.substr(0, program.size() - c.segment.size()));
    EXPECT_FALSE(texts_name_final_directory());
}

const SlotCase SLOT_CASES[] = {
    {"relative_name_in_a_slot", padded("lib/ld-linux-x86-64.so.2", zirven::LOADER_SLOT_SIZE),
     "lib/ld-linux-x86-64.so.2"},
    {"slot_of_the_largest_size", padded("ld.so", zirven::LOADER_SLOT_SIZE), "ld.so"},
    {"small_slot_with_room", padded("ld", 512), "ld"},
    {"absolute_name_stays", padded("/lib64/ld-linux-x86-64.so.2", 64), std::nullopt},
    {"empty_name_stays", padded("", 64), std::nullopt},
    {"name_without_a_nul_stays", std::string(64, 'l'), std::nullopt},
    {"segment_of_one_byte_stays", "l", std::nullopt},
    {"segment_past_the_kernels_bound_stays", padded("ld.so", zirven::LOADER_SLOT_SIZE + 1), std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Cases, Slots, testing::ValuesIn(SLOT_CASES), CaseLabel());

// Files that are no 64-bit ELF program with an interpreter are left alone.
TEST_F(BundledLoader, FilesWithoutAnInterpreterSegmentStay)
{
    ElfImage no_interpreter;
    no_interpreter.segments.push_back({PT_NOTE, padded("lib/ld.so", 64)});
    std::string thirty_two_bit = program_with_interpreter(padded("lib/ld.so", 64));
    thirty_two_bit[EI_CLASS] = ELFCLASS32;
    for (const std::string& content : {std::string("#!/bin/sh\necho lib/ld.so\n"), std::string(), std::string("\x7f" "ELF"),
                                       zirven_test::elf_image(no_interpreter), thirty_two_bit}) {
        SCOPED_TRACE(testing::PrintToString(content.substr(0, 16)));
        EXPECT_EQ(fill_slot(content), content);
    }
}

// A cached copy's slots name its final directory, which is then the only
// place the copy may run from.
TEST_F(BundledLoader, ACachedCopysSlotNamesTheFinalDirectory)
{
    launcher_state.cached_copy = true;
    const std::string final_dir = scratch_ / "cache" / "app-0123456789abcdef";
    strcpy(launcher_state.cached_dir, final_dir.c_str());
    const std::string after = fill_slot(program_with_interpreter(padded("lib/ld.so", 256)));
    const std::string segment = interpreter_of(after, 256);
    EXPECT_EQ(segment.substr(0, segment.find('\0')), final_dir + "/lib/ld.so");
    EXPECT_TRUE(texts_name_final_directory());
}

// A slot too small for the directory ends the run, naming the room it had.
TEST_F(BundledLoader, ASlotTooSmallForTheDirectoryEndsTheRun)
{
    // The death test runs in a fresh copy of this program, with a scratch
    // directory of its own.
    const std::string program = program_with_interpreter(padded("lib/ld.so", 16));
    EXPECT_EXIT(
        {
            zirven_test::keep_only_stderr();
            fill_slot(program);
        },
        ExitedWithCode(2),
        "^Error, the bundled loader's path '/[^']*/run/lib/ld.so' does not fit the 15 bytes that '/[^']*/program' "
        "reserves for it.\n$");
}

// The settings decide: with loader slots, extraction fills every executable
// entry's slot; without them, or in a file that is not executable, the slot
// stays as packed.
TEST_F(BundledLoader, ExtractionFillsSlotsOfExecutablesWhenTheSettingsSaySo)
{
    const std::string program = program_with_interpreter(padded("lib/ld.so", 256));
    const std::string stream = zirven_test::file_entry("bin/program", zirven::ENTRY_EXECUTABLE, program) +
                               zirven_test::file_entry("share/data", 0, program) + zirven_test::STREAM_END;
    const std::string blob = zirven_test::blob_of_stream(stream, false);
    for (const bool slots : {true, false}) {
        SCOPED_TRACE(slots ? "with loader slots" : "without");
        zirven_test::reset_launcher_state();
        zirven::LauncherSettings settings;
        settings.flags = slots ? zirven::SETTINGS_FLAG_LOADER_SLOTS : 0;
        zirven_test::use_settings(settings);
        const std::string dir = scratch_ / (slots ? "with" : "without");
        strcpy(launcher_state.extraction_dir, dir.c_str());
        open_payload_reader_over(reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
        while (extract_next_entry()) {
        }
        close_payload_reader();
        const std::string executable = interpreter_of(zirven_test::read_file(dir + "/bin/program"), 256);
        EXPECT_EQ(executable.substr(0, executable.find('\0')), slots ? dir + "/lib/ld.so" : "lib/ld.so");
        EXPECT_EQ(zirven_test::read_file(dir + "/share/data"), program);
    }
}

// The gconv variable: set for a bundle that carries the modules, to their
// directory where the program runs from; removed for another bundle, whose
// libc reads it as well (one inherited from a bundle that started this one
// names the modules of another glibc); left alone for a plain payload.
TEST_F(BundledLoader, GconvDirectoryIsPublishedOnlyForABundleCarryingIt)
{
    zirven_test::EnvGuard env({zirven::BUNDLE_GCONV_VARIABLE});
    const std::string inherited = "/inherited/lib/gconv";
    struct Case {
        const char* label;
        std::uint8_t flags;
        bool cached;
        std::optional<std::string> expected; // relative to the scratch directory; none: unset
    };
    const Case cases[] = {
        {"gconv", zirven::SETTINGS_FLAG_GCONV, false, "run/lib/gconv"},
        {"gconv_in_a_cached_copy", zirven::SETTINGS_FLAG_GCONV, true, "copy/lib/gconv"},
        {"loader_slots_only", zirven::SETTINGS_FLAG_LOADER_SLOTS, false, std::nullopt},
        {"plain_payload", 0, false, inherited},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        setenv(zirven::BUNDLE_GCONV_VARIABLE, inherited.c_str(), 1);
        zirven::LauncherSettings settings;
        settings.flags = c.flags;
        zirven_test::use_settings(settings);
        launcher_state.cached_copy = c.cached;
        strcpy(launcher_state.cached_dir, (scratch_ / "copy").c_str());
        prepare_bundle_environment();
        const char* value = getenv(zirven::BUNDLE_GCONV_VARIABLE);
        if (!c.expected)
            EXPECT_EQ(value, nullptr);
        else if (*c.expected == inherited)
            EXPECT_STREQ(value, inherited.c_str());
        else
            EXPECT_STREQ(value, (scratch_ / *c.expected).c_str());
    }
}

// One byte in the directory that a bundle runs from, and what each text
// that names the directory makes of it: the lists of directories that the
// bundle sets have no escape for their separator, so a directory with ':'
// is never written into one; a filled file spells the byte as its format
// does, or, where the format cannot hold it (XML and a control character
// or a byte that is no UTF-8), the directory is never written into it.
struct DirectoryByteCase {
    const char* label;
    std::string byte;
    bool fits_lists;
    std::string quoted;                // how a quoted string of loaders.cache spells it
    std::optional<std::string> xml;    // how XML spells it; none: it cannot
};

class DirectoryBytes : public BundledLoader, public testing::WithParamInterface<DirectoryByteCase> {};

TEST_P(DirectoryBytes, AreSpeltByEachFormatOrKeepTheBundleAway)
{
    const DirectoryByteCase& c = GetParam();
    const std::string directory = "/tmp/a" + c.byte + "b";
    EXPECT_EQ(zirven::escape_directory(zirven::FILL_QUOTED, directory.data(), directory.size(), nullptr),
              std::string("/tmp/a" + c.quoted + "b").size());
    std::string out(directory.size() * zirven::FILL_ESCAPE_MAX, '\0');
    const std::size_t quoted = zirven::escape_directory(zirven::FILL_QUOTED, directory.data(), directory.size(), out.data());
    ASSERT_NE(quoted, SIZE_MAX);
    EXPECT_EQ(out.substr(0, quoted), "/tmp/a" + c.quoted + "b");
    const std::size_t xml = zirven::escape_directory(zirven::FILL_XML, directory.data(), directory.size(), out.data());
    if (c.xml) {
        ASSERT_NE(xml, SIZE_MAX);
        EXPECT_EQ(out.substr(0, xml), "/tmp/a" + *c.xml + "b");
    } else {
        EXPECT_EQ(xml, SIZE_MAX);
    }

    struct Settled {
        const char* label;
        std::vector<std::string> environment;
        std::uint8_t flags;
        std::vector<std::string> filled;
        bool fits;
    };
    const Settled settings_cases[] = {
        {"gconv_modules", {}, zirven::SETTINGS_FLAG_GCONV | zirven::SETTINGS_FLAG_LOADER_SLOTS, {}, c.fits_lists},
        {"private_lists", {"ZVRL5LIB={BUNDLE}/usr/share/perl5"}, zirven::SETTINGS_FLAG_LOADER_SLOTS, {}, c.fits_lists},
        {"quoted_cache", {}, zirven::SETTINGS_FLAG_LOADER_SLOTS, {"q:loaders.cache"}, true},
        {"xml_configuration", {}, zirven::SETTINGS_FLAG_LOADER_SLOTS, {"x:fonts.conf"}, c.xml.has_value()},
        {"nothing_that_names_it", {}, zirven::SETTINGS_FLAG_LOADER_SLOTS, {}, true},
    };
    for (const Settled& settled : settings_cases) {
        SCOPED_TRACE(settled.label);
        zirven::LauncherSettings settings;
        settings.flags = settled.flags;
        settings.environment = settled.environment;
        settings.filled_entries = settled.filled;
        zirven_test::use_settings(settings);
        EXPECT_EQ(directory_unfit_for_bundle(directory.c_str()) == nullptr, settled.fits);
    }
}

const DirectoryByteCase DIRECTORY_BYTE_CASES[] = {
    {"colon", ":", false, "\\072", ":"},
    {"double_quote", "\"", true, "\\042", "&#34;"},
    {"single_quote", "'", true, "\\047", "&#39;"},
    {"ampersand", "&", true, "\\046", "&#38;"},
    {"less_than", "<", true, "\\074", "&#60;"},
    {"backslash", "\\", true, "\\134", "\\"},
    {"newline", "\n", true, "\\012", "&#10;"},
    {"space", " ", true, "\\040", "&#32;"},
    {"dash", "-", true, "-", "&#45;"},
    {"utf8_letter", "\xc3\xa9", true, "\\303\\251", "\xc3\xa9"},
    {"not_utf8", "\xff", true, "\\377", std::nullopt},
    {"control_character", "\x01", true, "\\001", std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Cases, DirectoryBytes, testing::ValuesIn(DIRECTORY_BYTE_CASES), CaseLabel());

} // namespace
