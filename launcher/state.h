// The launcher's whole state: one statically allocated record, all zero at
// process start. Every path lives in a fixed buffer; nothing in it grows.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <zirven/format.h>
#include <zirven/settings_rules.h>
#include <zstd.h>

#include "settings.h"

constexpr size_t PATH_BUFFER_SIZE = zirven::PATH_SIZE_MAX; // a path of at most 4095 bytes and its NUL
constexpr size_t ENTRY_NAME_SIZE = zirven::ENTRY_TEXT_MAX + 1; // a name or link target and its NUL
constexpr size_t OUTPUT_WINDOW_SIZE = zirven::DECODER_OUTPUT_WINDOW; // decoded bytes are served from a window of this size
constexpr int REGISTRY_SLOTS = 1024;          // directories remembered by the registry
constexpr int TRUSTED_DEVICE_SLOTS = 8;       // file systems remembered as not FUSE
constexpr size_t KEPT_ARENA_SIZE = 16384;     // kept memory served without the heap (kept_memory.h)

using PathBuffer = char[PATH_BUFFER_SIZE];

// The small fields come first and the path buffers after them: a start
// touches a page for every buffer it writes to, and the small fields then
// share the page where the program's data ends, which is touched anyway.
struct LauncherState {
    uid_t user;                         // the effective user id, read once, first (refuse_elevated_privileges)
    Settings settings;                  // decoded once, first (decode_settings); never changed
    bool cached_copy;                   // the template has no per-run token: cached_dir is reused
    char* own_path_only[2];             // the program's argv when the launcher got none
    bool texts_name_final_directory;    // a slot or a filled entry names cached_dir: the copy runs
                                        // from there only
    const char* walk_fault;             // see walk_fault_path
    int walk_error;
    // File systems (by device number) that a walk found not to be FUSE: a
    // device number names one mounted file system for as long as it stays
    // mounted, so its type is asked once, not once per component.
    dev_t trusted_devices[TRUSTED_DEVICE_SLOTS];
    int trusted_device_count;

    bool cleanup_enabled;               // set once, when the reader is open; never cleared
    pid_t child_pid;                    // set once, right after vfork, in the launcher
    bool child_reaped;                  // the child has been collected: never signal it again

    // What the clean-up learns when one of its polls reaps the child, so that
    // the wait that then finds no child can still report how the child ended.
    bool child_status_known;
    int child_status;

    // A pidfd for the child, so that one ppoll can wait for the child's end
    // and for a termination signal at once. Valid only while child_pidfd_open.
    bool child_pidfd_open;
    int child_pidfd;

    // Written by the signal handler and nothing else; the main flow takes it
    // and runs the clean-up where that is safe.
    volatile sig_atomic_t pending_signal;

    int32_t created_dir_count;          // of created_dirs

    ZSTD_DCtx* decoder;
    ZSTD_inBuffer input_window;
    ZSTD_outBuffer output_window;
    bool output_window_filled;          // the last decoder call filled the whole window
    // The embedded blob is read once, front to back: pages of it that the
    // decoder has passed are handed back, up to input_released bytes, and
    // the pages ahead of it are mapped in steps, up to input_mapped bytes.
    bool release_input;
    size_t input_released;
    size_t input_mapped;

    // Kept memory (kept_memory.h), and the environment vector in it once the
    // launcher has changed the environment (environment.h). The arena comes
    // first among the large fields: what a start keeps shares its pages with
    // the small fields above.
    char** environment;
    size_t environment_slots;           // of environment, the terminating null included
    size_t kept_used;                   // bytes of kept_arena handed out
    alignas(alignof(char*)) unsigned char kept_arena[KEPT_ARENA_SIZE];

    char* created_dirs[REGISTRY_SLOTS]; // copies in kept memory (kept_memory.h)
    PathBuffer extraction_dir;          // expanded once, before signals are handled; never changed
                                        // (a cached copy's staging directory)
    PathBuffer cached_dir;              // the cached copy's final name
    PathBuffer target_path;             // full path of the entry being written
    char entry_name[ENTRY_NAME_SIZE];   // name, then link target, of the entry being read
    PathBuffer child_program_path;      // the first entry's target path; empty until then
    PathBuffer own_path;                // /proc/self/exe as read, zero-filled behind the text
    PathBuffer loader_path;             // a bundled loader's absolute path, as written into a slot, and nothing else
    unsigned char filled_text[zirven::FILLED_FILE_MAX]; // a filled entry's text, read whole
    char escaped_directory[PATH_BUFFER_SIZE * zirven::FILL_ESCAPE_MAX]; // the directory as a filled format spells it

    // Where the last walk through descriptors (owned_walk.h) stopped, and
    // why: walk_fault says which rule the component failed, or, when null,
    // walk_error is the error of opening or making it.
    PathBuffer walk_fault_path;
};

extern LauncherState launcher_state;

// Writes dir, '/' and name into path; returns false, writing nothing, when
// that would pass 4095 bytes: a path is refused, never cut.
bool join_path(PathBuffer path, const char* dir, const char* name);
