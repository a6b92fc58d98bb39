/*
 * Turns failures into one-line messages and ends the process. Two routes lead to the terminal:
 * most reporters format through stdio, while write_error_line, write_text_line and the directory
 * refusals gather their parts in write_line, which sends them with one write. The texts come from
 * the arguments and from launcher_state, whose paths and walk results must be filled in before the
 * matching reporter is called. Paths that may hold odd bytes pass through shown_text first in the
 * directory refusals, so that they cannot break the line.
 */
#include "report.h"

#include "retry.h"
#include "state.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void report_os_error(const char* what, int error_number)
{
    fprintf(stderr, "%s: %s\n", what, strerror(error_number));
}

namespace {

void write_line(const char* const* parts, size_t count)
{
    // The copy loop stops at 1023 bytes, so the newline still has the last slot, index 1023, and
    // at most 1024 bytes are written. No NUL is needed, since write takes the length.
    char line[1024];
    size_t length = 0;
    for (size_t k = 0; k < count; ++k)
        for (const char* c = parts[k]; *c != '\0' && length < sizeof line - 1; ++c)
            line[length++] = *c;
    line[length++] = '\n';
    // A write that fails with EINTR has written nothing, so repeating it cannot double the line.
    // The result is dropped: there is nowhere left to report a failure.
    retry_on_eintr([&] { return write(STDERR_FILENO, line, length); });
}

} // namespace

void write_error_line(const char* what, int error_number)
{
    const char* parts[] = {what, ": ", strerror(error_number)};
    write_line(parts, 3);
}

void write_text_line(const char* text)
{
    // The address of the single pointer serves as an array of one part.
    write_line(&text, 1);
}

void exit_with_os_error(const char* what, int error_number)
{
    report_os_error(what, error_number);
    end_launcher(2);
}

void exit_with_message(const char* message)
{
    // Standard output may be buffered, so the text can depend on the exit in end_launcher to flush
    // it; _exit would lose it.
    puts(message);
    end_launcher(2);
}

void exit_with_open_error()
{
    fprintf(stderr, "Error, failed to open '%s' for writing.\n", launcher_state.target_path);
    end_launcher(2);
}

void exit_with_unpack_error()
{
    // Reads errno as the failed call left it, so a caller must make no other call that could
    // change it in between.
    report_os_error("Error, couldn't unpack file to target path.", errno);
    end_launcher(2);
}

void exit_with_existing_directory()
{
    fprintf(stderr, "Error, extraction directory '%s' exists already.\n", launcher_state.extraction_dir);
    end_launcher(2);
}

void exit_with_long_target_path()
{
    // The limit is one less than the buffer because the terminating NUL takes a byte.
    fprintf(stderr, "Error, target path for '%s' would exceed %zu bytes.\n", launcher_state.entry_name,
            PATH_BUFFER_SIZE - 1);
    end_launcher(2);
}

void exit_with_damaged_copy()
{
    fprintf(stderr,
            "Error, cached copy '%s' is damaged (its program is missing or not executable); remove it "
            "(zirven clean --cache, or rm -rf) and run again.\n",
            launcher_state.cached_dir);
    end_launcher(2);
}

void exit_with_unplaced_bundle_copy()
{
    fprintf(stderr, "Error, cached copy '%s' could not be put in place, and its programs name their loader there.\n",
            launcher_state.cached_dir);
    end_launcher(2);
}

void exit_with_long_loader_path(const char* directory, const char* name, size_t room)
{
    fprintf(stderr, "Error, the bundled loader's path '%s/%s' does not fit the %zu bytes that '%s' reserves for it.\n",
            directory, name, room, launcher_state.target_path);
    end_launcher(2);
}

namespace {

// text as one line can show it: control characters, DEL and the backslash
// as \xNN, cut to what fits shown (room for size bytes and the NUL).
void shown_text(char* shown, size_t size, const char* text)
{
    static const char digits[] = "0123456789abcdef";
    size_t length = 0;
    // Read as unsigned, bytes from 0x80 up pass the test below and are copied as they are, so
    // UTF-8 names stay legible; as negative chars they would be taken for control characters.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != '\0'; ++c) {
        if (*c >= 0x20 && *c != 0x7f && *c != '\\') {
            if (length + 1 >= size)
                break;
            shown[length++] = static_cast<char>(*c);
            continue;
        }
        // An escape goes in whole or not at all. With size 1024 it still fits at length 1019,
        // ending at 1023 where the NUL goes; at 1020 the text is cut.
        if (length + 4 >= size)
            break;
        shown[length++] = '\\';
        shown[length++] = 'x';
        // High half first, then low: a newline, 0x0a, gives digits 0 and 10, shown as \x0a.
        shown[length++] = digits[*c >> 4];
        shown[length++] = digits[*c & 15];
    }
    shown[length] = '\0';
}

} // namespace

void exit_with_unsafe_user_directory(const char* path)
{
    // Named by the component at fault and its true reason: a TMPDIR that is
    // read-only or full is no hostile one, and one of the user's own that
    // others may write is at fault itself, not the directory below it.
    const LauncherState& s = launcher_state;
    char shown_path[1024];
    char shown_fault[1024];
    shown_text(shown_path, sizeof shown_path, path);
    // An empty walk_fault_path means no component was recorded, so the whole path is named
    // instead.
    shown_text(shown_fault, sizeof shown_fault, s.walk_fault_path[0] != '\0' ? s.walk_fault_path : path);
    // A null walk_fault means no rule was broken and the reason is an error number. EACCES stands
    // in when that is 0, which strerror would describe as success.
    if (s.walk_fault == nullptr) {
        const char* parts[] = {"Error, couldn't make or open '", shown_fault, "' for a bundle's per-run directory '",
                               shown_path, "': ", strerror(s.walk_error != 0 ? s.walk_error : EACCES)};
        write_line(parts, sizeof parts / sizeof parts[0]);
    } else {
        const char* parts[] = {"Error, a bundle does not unpack below '", shown_path, "': '", shown_fault, "' ",
                               s.walk_fault, "; set TMPDIR to a directory of your own."};
        write_line(parts, sizeof parts / sizeof parts[0]);
    }
    end_launcher(2);
}

void exit_with_unfit_directory(const char* directory, const char* why, bool built_in)
{
    char shown[1024];
    shown_text(shown, sizeof shown, directory);
    const char* parts[] = {"Error, a bundle does not run from '", shown, "': it holds ", why,
                           built_in ? "; set TMPDIR to a directory without it." : "; its extraction template "
                                                                                  "leads there: run it where the "
                                                                                  "template names another directory."};
    write_line(parts, sizeof parts / sizeof parts[0]);
    end_launcher(2);
}

void exit_with_elevated_privileges()
{
    // Nothing of the environment is read, nothing is buffered: one write.
    write_text_line("Error, refusing to run with privileges that the caller lacks (set-user-ID, set-group-ID or file "
                    "capabilities): a packed file must be run as the user it acts for.");
    // No exit handlers either: nothing is buffered, and a process with
    // privileges runs no more code than it must.
    _exit(2);
}

void abort_with_unexpanded_template(const char* templ)
{
    fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", templ);
    abort();
}

void abort_on_broken_invariant()
{
    abort();
}
