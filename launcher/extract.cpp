#include "extract.h"

#include "cleanup.h"
#include "report.h"
#include "state.h"
#include "directories.h"
#include "payload_reader.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
    size_t dir_length = strlen(s.extraction_dir);
    size_t name_length = strlen(s.entry_name);
    if (dir_length + 1 + name_length > PATH_BUFFER_SIZE - 1) {
        fprintf(stderr, "Error, target path for '%s' would exceed %zu bytes.\n", s.entry_name, PATH_BUFFER_SIZE - 1);
        end_launcher(2);
    }
    memcpy(s.target_path, s.extraction_dir, dir_length);
    s.target_path[dir_length] = '/';
    memcpy(s.target_path + dir_length + 1, s.entry_name, name_length + 1);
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
    mode_t mode = status.st_mode & 07777;
    mode |= S_IXUSR;
    if (mode & S_IRGRP)
        mode |= S_IXOTH;
    if (fchmod(fd, mode) != 0)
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

void write_regular_file(unsigned char flags)
{
    LauncherState& s = launcher_state;
    unsigned char size_bytes[8];
    read_payload_bytes(size_bytes, sizeof size_bytes);
    uint64_t remaining = 0;
    for (int k = 7; k >= 0; --k)
        remaining = remaining << 8 | size_bytes[k];

    ensure_parent_directories(s.target_path);
    FILE* file = fopen(s.target_path, "wb");
    if (file == nullptr)
        exit_with_open_error();
    // A buffer of the chunk's size, owned by the state: the stream neither
    // queries the file for a block size nor allocates, and every full chunk
    // reaches the file in one write instead of two.
    setvbuf(file, reinterpret_cast<char*>(s.stream_buffer), _IOFBF, sizeof s.stream_buffer);
    while (remaining > 0) {
        size_t chunk = remaining < COPY_BUFFER_SIZE ? static_cast<size_t>(remaining) : COPY_BUFFER_SIZE;
        read_payload_bytes(s.copy_buffer, chunk);
        if (fwrite(s.copy_buffer, 1, chunk, file) < chunk)
            exit_with_unpack_error();
        remaining -= chunk;
        // A termination signal during a large file is served here, not only
        // between entries; the file is then written to its end regardless.
        run_pending_clean_up();
    }
    if (flags & zirven::ENTRY_EXECUTABLE)
        add_execute_permission(fileno(file));
    if (fclose(file) != 0)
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
