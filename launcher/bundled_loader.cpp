#include "bundled_loader.h"

#include "bundle_directory.h"
#include "environment.h"
#include "report.h"
#include "retry.h"
#include "settings.h"
#include "state.h"

#include <elf.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zirven/settings_rules.h>

namespace {

// All count bytes at offset, or false with errno set (EIO for a short read).
bool read_at(int fd, void* buffer, size_t count, off_t offset)
{
    ssize_t got = retry_on_eintr([&] { return pread(fd, buffer, count, offset); });
    if (got >= 0 && static_cast<size_t>(got) != count)
        errno = EIO;
    return got >= 0 && static_cast<size_t>(got) == count;
}

// The PT_INTERP segment of the file at fd: its offset and size; false when
// the file is no 64-bit ELF file or has none.
bool find_interpreter_segment(int fd, off_t* offset, size_t* size)
{
    Elf64_Ehdr header;
    ssize_t got = retry_on_eintr([&] { return pread(fd, &header, sizeof header, 0); });
    if (got < 0)
        exit_with_unpack_error();
    if (static_cast<size_t>(got) != sizeof header || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr))
        return false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        if (!read_at(fd, &segment, sizeof segment, static_cast<off_t>(header.e_phoff + i * sizeof segment)))
            exit_with_unpack_error();
        if (segment.p_type != PT_INTERP)
            continue;
        // The kernel's own bounds for an interpreter segment, which the
        // tool's slots fill.
        if (segment.p_filesz < 2 || segment.p_filesz > zirven::LOADER_SLOT_SIZE)
            return false;
        *offset = static_cast<off_t>(segment.p_offset);
        *size = static_cast<size_t>(segment.p_filesz);
        return true;
    }
    return false;
}

// The slot's text is built in a path buffer.
static_assert(zirven::LOADER_SLOT_SIZE <= PATH_BUFFER_SIZE, "a slot fits a path buffer");

} // namespace

void point_at_bundled_loader(int fd)
{
    LauncherState& s = launcher_state;
    off_t offset = 0;
    size_t size = 0;
    if (!find_interpreter_segment(fd, &offset, &size))
        return;
    // A slot as packed: a relative name, NUL-padded to the segment's end.
    // An absolute interpreter is the program's own choice and stays.
    char name[ENTRY_NAME_SIZE];
    size_t name_room = size < sizeof name ? size : sizeof name;
    if (!read_at(fd, name, name_room, offset))
        exit_with_unpack_error();
    const char* end = static_cast<const char*>(memchr(name, '\0', name_room));
    if (end == nullptr || end == name || name[0] == '/')
        return;
    const char* directory = program_directory();
    // The absolute name with its NUL, which must fit the slot.
    size_t length = strlen(directory) + 1 + static_cast<size_t>(end - name) + 1;
    if (length > size || !join_path(s.loader_path, directory, name))
        exit_with_long_loader_path(directory, name, size - 1);
    ssize_t written = retry_on_eintr([&] { return pwrite(fd, s.loader_path, length, offset); });
    if (written < 0 || static_cast<size_t>(written) != length) {
        if (written >= 0)
            errno = EIO;
        exit_with_unpack_error();
    }
    note_text_names_program_directory();
}

void prepare_bundle_environment()
{
    if (carries_gconv_modules(launcher_state.settings)) {
        PathBuffer gconv_dir; // set_environment keeps a copy
        if (join_path(gconv_dir, program_directory(), zirven::BUNDLE_GCONV_DIR))
            set_environment_or_end(zirven::BUNDLE_GCONV_VARIABLE, gconv_dir);
    } else if (is_bundle(launcher_state.settings)) {
        // The bundled libc reads the private name whether or not the bundle
        // carries modules: one set by a bundle that started this one names
        // modules of another glibc.
        unsetenv(zirven::BUNDLE_GCONV_VARIABLE);
    }
    const TextList& list = launcher_state.settings.environment;
    if (list.count == 0)
        return;
    if (list.damaged)
        exit_with_message(MESSAGE_BAD_DATA);
    const char* text = list.first;
    for (size_t i = 0; i < list.count; ++i) {
        // "NAME=value" with a name: anything else is damage, never an
        // assignment that would be taken for a removal.
        const char* equals = strchr(text, '=');
        if (equals == nullptr || equals == text)
            exit_with_message(MESSAGE_BAD_DATA);
        text += strlen(text) + 1;
    }
    // The environment keeps the texts themselves: kept memory, allocated once.
    char** assignments = expand_text_list(list.first, list.count, list.count, 0);
    if (assignments == nullptr)
        exit_with_message(MESSAGE_NO_MEMORY);
    for (size_t i = 0; i < list.count; ++i) {
        if (!put_environment(assignments[i]))
            exit_with_message(MESSAGE_NO_MEMORY);
    }
}
