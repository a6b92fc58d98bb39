#include "cached_copy.h"

#include "bundle_directory.h"
#include "cleanup.h"
#include "directories.h"
#include "owned_walk.h"
#include "path_template.h"
#include "program_start.h"
#include "report.h"
#include "retry.h"
#include "state.h"
#include "user_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// renameat2's RENAME_EXCHANGE, as the kernel defines it: the musl headers
// that static launchers build with have neither the flag nor a wrapper.
constexpr unsigned RENAME_EXCHANGE_FLAG = 1u << 1;

// Opens the directory that holds the copy and its staging sibling (cached_dir
// up to its last '/') by a walk from "/", every component judged by the rule
// (owners: the user or root); with make, missing directories are made with
// mode 0700 on the way. Returns false when any component is missing, is a
// link or fails the rule, or when the path names ".." or the root itself:
// the copy cannot live there.
bool open_copy_parent(bool make, Component& parent)
{
    const char* path = launcher_state.cached_dir;
    const char* slash = strrchr(path, '/');
    if (slash == nullptr || slash == path)
        return false; // the root itself is no place for a copy
    return open_walked_directory(path, static_cast<size_t>(slash - path), make, parent);
}

// other_payload: complete by the rule, but unpacked from another payload
// (its mark names another digest): a repacked file with a fixed template.
enum class Copy { absent, complete, other_payload, damaged, foreign };

// The packed blob's digest as the mark holds it: CACHE_DIGEST_DIGITS
// lower-case hexadecimal digits; empty when the tool recorded none.
void payload_digest_text(char text[zirven::CACHE_DIGEST_DIGITS + 1])
{
    const uint64_t digest = launcher_state.settings.digest;
    text[0] = '\0';
    if (digest != 0)
        snprintf(text, zirven::CACHE_DIGEST_DIGITS + 1, "%016llx", static_cast<unsigned long long>(digest));
}

// True when the copy open at directory (checked by the walk) carries the
// mark of this payload, or when the tool recorded no digest to compare.
bool holds_this_payload(int directory)
{
    char expected[zirven::CACHE_DIGEST_DIGITS + 1];
    payload_digest_text(expected);
    if (expected[0] == '\0')
        return true;
    int mark = retry_on_eintr([&] {
        return openat(directory, zirven::CACHED_COPY_MARK, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    });
    if (mark < 0)
        return false;
    char found[zirven::CACHE_DIGEST_DIGITS + 2];
    ssize_t got = retry_on_eintr([&] { return read(mark, found, sizeof found); });
    close(mark);
    return got == static_cast<ssize_t>(zirven::CACHE_DIGEST_DIGITS) &&
           memcmp(found, expected, zirven::CACHE_DIGEST_DIGITS) == 0;
}

// The copy called name in parent (checked by open_copy_parent), and its
// program at main_name below it, judged component by component with the user
// as the only owner. A copy passing the rule whose program is missing, not
// a regular file or not executable is damaged; one failing it anywhere on
// the way (a link, another owner, writable by others) is foreign.
Copy examine_copy(const Component& parent, const char* name, const char* main_name)
{
    size_t length = strlen(main_name);
    if (length >= PATH_BUFFER_SIZE)
        return Copy::foreign;
    Component at;
    switch (open_component(parent, name, Owners::user, false, at)) {
    case Found::missing:
        return Copy::absent;
    case Found::other:
        close(at.fd);
        return Copy::foreign;
    case Found::refused:
        return Copy::foreign;
    case Found::directory:
        break;
    }
    const bool this_payload = holds_this_payload(at.fd);
    Copy verdict = Copy::damaged; // until the program is found complete
    const char* cursor = main_name;
    const char* const end = main_name + length;
    // Two names at a time: whether a name is the last one decides what it
    // must be.
    char names[2][NAME_SIZE];
    int current = 0;
    const char* name_in_copy = next_name(&cursor, end, names[current]);
    while (name_in_copy != nullptr) {
        const char* following = next_name(&cursor, end, names[1 - current]);
        const char* component = names[current];
        Component next;
        Found found = component[0] == '\0' || strcmp(component, "..") == 0
                          ? Found::refused
                          : open_component(at, component, Owners::user, false, next);
        close(at.fd);
        at.fd = -1;
        if (found == Found::refused) {
            verdict = Copy::foreign;
            break;
        }
        if (found == Found::missing)
            break;
        at = next;
        if (following == nullptr) {
            if (found == Found::other && S_ISREG(next.status.st_mode) && (next.status.st_mode & S_IXUSR) != 0)
                verdict = this_payload ? Copy::complete : Copy::other_payload;
            break;
        }
        if (found != Found::directory)
            break;
        name_in_copy = following;
        current = 1 - current;
    }
    if (at.fd >= 0)
        close(at.fd);
    return verdict;
}

// Makes the mark of a cached copy in the staging directory name (just made
// in parent), before any entry: zirven clean --cache takes a directory for a
// copy only when it carries the mark, and a staging directory left by a
// killed first run carries it too. It holds the payload's digest, so that
// a later run of another payload never takes the copy for its own. False
// when it cannot be made.
bool mark_as_cached_copy(int parent, const char* name)
{
    char digest[zirven::CACHE_DIGEST_DIGITS + 1];
    payload_digest_text(digest);
    int directory = retry_on_eintr(
        [&] { return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (directory < 0)
        return false;
    int mark = retry_on_eintr([&] {
        return openat(directory, zirven::CACHED_COPY_MARK, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    close(directory);
    if (mark < 0)
        return false;
    size_t length = strlen(digest);
    ssize_t written = retry_on_eintr([&] { return write(mark, digest, length); });
    close(mark);
    return written == static_cast<ssize_t>(length);
}

// The copy under the final name and its program, by a walk from "/".
Copy examine_final_copy(const char* main_name)
{
    LauncherState& s = launcher_state;
    Component parent;
    if (!open_copy_parent(false, parent))
        return Copy::foreign;
    Copy found = examine_copy(parent, strrchr(s.cached_dir, '/') + 1, main_name);
    close(parent.fd);
    return found;
}

// The program replaces the launcher: its exit status and signals are its own
// and nothing is removed afterwards. A termination signal that came before
// is served first (the clean-up removes the staging directory, if any, and
// the run ends with status 2); one that comes during the exec's preparation
// ends the process by its default action. Before the launcher's handlers
// are installed (handlers_installed false: the first step), no signal can
// be pending and every one already has that action: the mask is left as
// inherited, without the two calls that would block and restore it.
[[noreturn]] void exec_in_place(int argc, char** argv, bool handlers_installed = true)
{
    LauncherState& s = launcher_state;
    char** program_argv = prepare_program_start(argc, argv);
    sigset_t blocked, previous;
    const sigset_t* restored = nullptr;
    if (handlers_installed) {
        sigemptyset(&blocked);
        for (int signal_number : TERMINATION_SIGNALS)
            sigaddset(&blocked, signal_number);
        sigprocmask(SIG_BLOCK, &blocked, &previous);
        restored = &previous;
    }
    if (s.pending_signal) {
        run_pending_clean_up();
        end_launcher(2);
    }
    // By path, after the walk found every component by the rule: each
    // directory from "/" to the program can be changed only by the user or
    // root (an entry of a sticky one only by its owner, the user or root), so
    // nobody else can rename, replace or add a link on the way between the
    // walk and this exec, and the kernel's second resolution meets the same
    // objects. Not execveat from the checked descriptor: a "#!" program (the
    // Python recipe's start script) would hand its interpreter /dev/fd/N/...,
    // which a close-on-exec descriptor has left by then (ENOENT).
    start_program(s.child_program_path, program_argv, restored, StartingProcess::launcher);
}

// The run goes on as a per-run one, in a directory of the built-in template.
void fall_back_to_per_run()
{
    LauncherState& s = launcher_state;
    s.cached_copy = false;
    s.cached_dir[0] = '\0';
    s.child_program_path[0] = '\0';
    name_per_run_directory();
}

} // namespace

void exec_cached_copy_or_stage(int argc, char** argv)
{
    LauncherState& s = launcher_state;
    if (!s.cached_copy)
        return;
    const char* main_name = s.settings.main_entry;
    size_t length = strlen(s.cached_dir);
    while (length > 1 && s.cached_dir[length - 1] == '/')
        s.cached_dir[--length] = '\0';
    const char* copy_name = strrchr(s.cached_dir, '/');
    bool named = main_name[0] != '\0' && s.cached_dir[0] == '/' && strcmp(copy_name, "/.") != 0 &&
                 strcmp(copy_name, "/..") != 0;
    // Room for the staging directory and any entry name below it: a copy
    // whose unpacking could pass the path limit is never begun. Later runs
    // are held to the same bound, so that such a path is never cached.
    bool fits = length + zirven::STAGING_SUFFIX_MAX + 1 + zirven::ENTRY_TEXT_MAX <= PATH_BUFFER_SIZE - 1;
    // A bundle runs from a copy only where every list and filled file that
    // names the copy can hold its path (directory_unfit_for_bundle);
    // elsewhere, as from any unusable location, a per-run directory serves.
    fits = fits && directory_unfit_for_bundle(s.cached_dir) == nullptr;
    if (!named || !fits || !join_path(s.child_program_path, s.cached_dir, main_name)) {
        fall_back_to_per_run();
        return;
    }
    copy_name += 1;
    Component parent;
    if (!open_copy_parent(true, parent)) {
        fall_back_to_per_run();
        return;
    }
    switch (examine_copy(parent, copy_name, main_name)) {
    case Copy::complete:
        close(parent.fd);
        exec_in_place(argc, argv, false);
    case Copy::damaged:
        exit_with_damaged_copy();
    case Copy::foreign:
        close(parent.fd);
        fall_back_to_per_run();
        return;
    case Copy::other_payload: // unpacked afresh, and exchanged for it once complete
    case Copy::absent:
        break;
    }
    // The staging directory: a sibling, so that the rename stays within one
    // file system, private to this run, and made here through the checked
    // parent, so that a parent the user cannot write falls back.
    char identifier[RANDOM_IDENTIFIER_SIZE];
    new_random_identifier(identifier);
    memcpy(s.extraction_dir, s.cached_dir, length);
    // Within the bound above: a pid is positive.
    zirven::write_staging_suffix(s.extraction_dir + length, static_cast<unsigned>(getpid()), identifier);
    const char* staging_name = s.extraction_dir + (copy_name - s.cached_dir);
    bool made = mkdirat(parent.fd, staging_name, 0700) == 0;
    if (made && !mark_as_cached_copy(parent.fd, staging_name)) {
        unlinkat(parent.fd, staging_name, AT_REMOVEDIR);
        made = false;
    }
    close(parent.fd);
    if (!made) {
        fall_back_to_per_run();
        return;
    }
    register_made_directory(s.extraction_dir);
    s.child_program_path[0] = '\0'; // the first entry's path in the staging directory, once written
}

void settle_and_exec_cached_copy(int argc, char** argv)
{
    LauncherState& s = launcher_state;
    if (!s.cached_copy)
        return;
    // A termination signal during the unpacking: its clean-up removes the
    // staging directory, and the run ends as a per-run one would.
    if (s.pending_signal) {
        run_pending_clean_up();
        end_launcher(2);
    }
    // The program's path once the copy has its final name: the first entry's
    // name below it.
    PathBuffer staged_program;
    memcpy(staged_program, s.child_program_path, sizeof staged_program);
    const char* first_name = staged_program + strlen(s.extraction_dir) + 1;
    if (!join_path(s.child_program_path, s.cached_dir, first_name))
        exit_with_message(MESSAGE_BAD_DATA);
    // Power loss after the rename must not leave a final directory whose
    // files never reached the disk: they are flushed before it gets its name.
    int fd = retry_on_eintr([&] { return open(s.extraction_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd >= 0) {
        syncfs(fd);
        close(fd);
    }
    const char* copy_name = strrchr(s.cached_dir, '/') + 1;
    const char* staging_name = s.extraction_dir + (copy_name - s.cached_dir);
    Component parent;
    if (open_copy_parent(false, parent)) {
        // The staging copy is judged by the rule before it gets the final
        // name: one that would fail it there is never put in place.
        if (examine_copy(parent, staging_name, first_name) == Copy::complete) {
            if (renameat(parent.fd, staging_name, parent.fd, copy_name) == 0) {
                close(parent.fd);
                // The exec follows the same walk. The copy passed the rule
                // as staging copy in a parent only the user or root can
                // change; failing it now means one of them changed it
                // meanwhile, and it is not run.
                if (examine_final_copy(first_name) != Copy::complete)
                    exit_with_damaged_copy();
                exec_in_place(argc, argv);
            }
            // Lost to a concurrent first run, whose copy is complete by the
            // same rule; or a copy of another payload stands there (a file
            // repacked with a fixed template), which this one replaces in
            // one step: nobody ever sees the name without a whole copy.
            // The old copy, now under the staging name, goes.
            Copy standing = examine_copy(parent, copy_name, first_name);
            if (standing == Copy::other_payload &&
                syscall(SYS_renameat2, parent.fd, staging_name, parent.fd, copy_name, RENAME_EXCHANGE_FLAG) == 0) {
                close(parent.fd);
                remove_directory_tree(s.extraction_dir);
                if (examine_final_copy(first_name) != Copy::complete)
                    exit_with_damaged_copy();
                exec_in_place(argc, argv);
            }
            if (standing == Copy::complete) {
                close(parent.fd);
                remove_directory_tree(s.extraction_dir);
                exec_in_place(argc, argv);
            }
        }
        close(parent.fd);
    }
    // Neither ours nor a usable one in place: run from the staging copy, as a
    // per-run launch would, and remove it afterwards. Not a bundle whose
    // programs name their loader in the final directory: run from here they
    // would start whatever stands there, or nothing.
    if (texts_name_final_directory()) {
        remove_directory_tree(s.extraction_dir);
        exit_with_unplaced_bundle_copy();
    }
    s.cached_copy = false;
    memcpy(s.child_program_path, staged_program, sizeof staged_program);
}
