#include "extract.h"

#include "bundle_directory.h"
#include "bundled_loader.h"
#include "cleanup.h"
#include "report.h"
#include "settings.h"
#include "state.h"
#include "directories.h"
#include "payload_reader.h"
#include "retry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zirven/settings_rules.h>

namespace {

// Writes all count bytes; false with errno set when the file takes no more.
bool write_all(int fd, const unsigned char* data, size_t count)
{
    while (count > 0) {
        ssize_t written = retry_on_eintr([&] { return write(fd, data, count); });
        if (written < 0)
            return false;
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// Reads a NUL-terminated name or link target into entry_name. One longer
// than ENTRY_NAME_SIZE - 1 bytes breaks the stream's format: it ends the run
// like any other damaged data, before anything is written past the buffer.
void read_entry_text()
{
    char* text = launcher_state.entry_name;
    for (size_t i = 0; i < ENTRY_NAME_SIZE; ++i) {
        read_payload_byte(reinterpret_cast<unsigned char*>(&text[i]));
        if (text[i] == '\0')
            return;
    }
    text[ENTRY_NAME_SIZE - 1] = '\0';
    exit_with_message(MESSAGE_BAD_DATA);
}

// target_path = extraction_dir "/" entry_name, refused whole when it would
// not fit: a path is never truncated.
void build_target_path()
{
    LauncherState& s = launcher_state;
    if (!join_path(s.target_path, s.extraction_dir, s.entry_name))
        exit_with_long_target_path();
}

// Owner execute always; others execute when the group may read. When the mode
// cannot be read, the file keeps the mode that it was created with.
void add_execute_permission(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0) {
        report_os_error("fstat", errno);
        return;
    }
    if (fchmod(fd, zirven::executable_mode(status.st_mode & 07777)) != 0)
        report_os_error("fchmod", errno);
}

void write_symbolic_link()
{
    LauncherState& s = launcher_state;
    read_entry_text(); // the link target replaces the name
    ensure_parent_directories(s.target_path);
    unlink(s.target_path);
    if (symlink(s.entry_name, s.target_path) != 0)
        exit_with_open_error();
}

// The format of the entry being written when its text names the directory
// (settings.filled_entries: zirven::FILL_QUOTED or FILL_XML), else '\0'.
char filled_entry_format()
{
    const TextList& list = launcher_state.settings.filled_entries;
    if (list.count == 0)
        return '\0';
    if (list.damaged)
        exit_with_message(MESSAGE_BAD_DATA);
    const char* text = list.first;
    for (size_t i = 0; i < list.count; ++i) {
        const char* name = zirven::filled_entry_name(text);
        if (name == nullptr)
            exit_with_message(MESSAGE_BAD_DATA);
        if (strcmp(name, launcher_state.entry_name) == 0)
            return text[0];
        text += strlen(text) + 1;
    }
    return '\0';
}

// Writes the entry's size bytes with every "{BUNDLE}" replaced by the
// directory that the program runs from, as the file's format spells it
// (zirven::escape_directory). The text is read whole first, so a token is
// never split between two windows of the decoder. The tool marks no file
// longer than FILLED_FILE_MAX: a longer one is damaged data. The directory
// was judged fit for every filled format before anything was made
// (directory_unfit_for_bundle), so the escaping cannot fail here.
void write_filled_text(int fd, uint64_t size, char format)
{
    LauncherState& s = launcher_state;
    if (size > zirven::FILLED_FILE_MAX)
        exit_with_message(MESSAGE_BAD_DATA);
    const size_t length = static_cast<size_t>(size);
    read_payload_bytes(s.filled_text, length);
    const char* directory = program_directory();
    const size_t directory_length =
        zirven::escape_directory(format, directory, strlen(directory), s.escaped_directory);
    if (directory_length == SIZE_MAX)
        abort_on_broken_invariant();
    const char* text = reinterpret_cast<const char*>(s.filled_text);
    if (!expand_bundle_token(text, length, s.escaped_directory, directory_length, [fd](const char* part, size_t count) {
            return write_all(fd, reinterpret_cast<const unsigned char*>(part), count);
        }))
        exit_with_unpack_error();
    // Like a slot, the text names the program's directory.
    note_text_names_program_directory();
}

void write_regular_file(unsigned char flags)
{
    LauncherState& s = launcher_state;
    unsigned char size_bytes[zirven::ENTRY_SIZE_FIELD];
    read_payload_bytes(size_bytes, sizeof size_bytes);
    uint64_t remaining = 0;
    for (int k = sizeof size_bytes - 1; k >= 0; --k)
        remaining = remaining << 8 | size_bytes[k];

    ensure_parent_directories(s.target_path);
    // A cached copy is run again only while nobody else can write its
    // program: its files never get group or other write, whatever the umask
    // (under umask 002 the program would fail that rule at every start).
    const mode_t mode = s.cached_copy ? 0644 : 0666;
    // No O_CLOEXEC: the file is closed before any child starts, and musl
    // would add an fcntl per file to set it.
    // Read and write for an executable whose interpreter slot may be filled
    // afterwards.
    const bool slot = (flags & zirven::ENTRY_EXECUTABLE) && has_loader_slots(launcher_state.settings);
    const int access = slot ? O_RDWR : O_WRONLY;
    int fd = retry_on_eintr([&] { return open(s.target_path, access | O_CREAT | O_TRUNC, mode); });
    if (fd < 0)
        exit_with_open_error();
    if (const char format = filled_entry_format()) {
        write_filled_text(fd, remaining, format);
        remaining = 0;
    }
    // The contents go to the file straight from the decoder's window: no copy
    // in between, one write per window's worth.
    while (remaining > 0) {
        const unsigned char* data;
        size_t chunk = take_payload_bytes(&data, remaining < SIZE_MAX ? static_cast<size_t>(remaining) : SIZE_MAX);
        if (!write_all(fd, data, chunk))
            exit_with_unpack_error();
        remaining -= chunk;
        // A termination signal during a large file is served here, not only
        // between entries; the file is then written to its end regardless.
        run_pending_clean_up();
    }
    if (slot)
        point_at_bundled_loader(fd);
    if (flags & zirven::ENTRY_EXECUTABLE)
        add_execute_permission(fd);
    if (close(fd) != 0)
        exit_with_unpack_error();
}

} // namespace

bool extract_next_entry()
{
    LauncherState& s = launcher_state;
    run_pending_clean_up();
    read_entry_text();
    if (s.entry_name[0] == '\0')
        return false;
    build_target_path();
    if (s.child_program_path[0] == '\0')
        strcpy(s.child_program_path, s.target_path);
    unsigned char flags;
    read_payload_byte(&flags);
    if (flags & zirven::ENTRY_SYMLINK)
        write_symbolic_link();
    else
        write_regular_file(flags);
    return true;
}
