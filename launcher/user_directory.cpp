#include "user_directory.h"

#include "bundle_directory.h"
#include "owned_walk.h"
#include "path_template.h"
#include "report.h"
#include "settings.h"
#include "state.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

// The expansion of "{TEMP}" as an absolute path in temp.
bool absolute_temp_directory(PathBuffer temp)
{
    PathBuffer expanded;
    if (!expand_path_template(expanded, "{TEMP}", sizeof expanded))
        return false;
    if (expanded[0] == '/') {
        memcpy(temp, expanded, sizeof expanded);
        return true;
    }
    PathBuffer working;
    if (getcwd(working, sizeof working) == nullptr)
        return false;
    if (expanded[0] == '\0') // an empty TMPDIR is the root, as in the built-in template
        return join_path(temp, "", "");
    return join_path(temp, strcmp(working, "/") == 0 ? "" : working, expanded);
}

// A bundle's per-run directory, below the user's own directory in TMPDIR.
// A function of its own, kept out of line: its three path buffers would
// otherwise sit in the frame of every per-run start, and each page of stack
// below them costs a start a page fault.
__attribute__((noinline)) void name_bundle_run_directory()
{
    LauncherState& s = launcher_state;
    PathBuffer temp;
    char user_name[64];
    snprintf(user_name, sizeof user_name, "%s%u", zirven::USER_RUN_DIRECTORY_PREFIX, static_cast<unsigned>(s.user));
    PathBuffer user_dir;
    PathBuffer run_name;
    if (!absolute_temp_directory(temp) || !join_path(user_dir, strcmp(temp, "/") == 0 ? "" : temp, user_name) ||
        !expand_path_template(run_name, zirven::RUN_DIRECTORY_NAME_TEMPLATE, sizeof run_name) ||
        !join_path(s.extraction_dir, user_dir, run_name))
        abort_with_unexpanded_template(EXTRACTION_DIR_TEMPLATE);
    refuse_unfit_directory(s.extraction_dir, true);
    Component parent;
    Component own;
    if (!open_walked_directory(temp, strlen(temp), true, parent))
        exit_with_unsafe_user_directory(user_dir);
    Found found = open_component(parent, user_name, Owners::user, true, own);
    close(parent.fd);
    if (found != Found::directory) {
        memcpy(s.walk_fault_path, user_dir, sizeof user_dir);
        if (found == Found::other) {
            close(own.fd);
            s.walk_fault = "is not a directory";
        } else if (found == Found::missing) {
            s.walk_fault = nullptr;
            s.walk_error = ENOENT;
        }
        exit_with_unsafe_user_directory(user_dir);
    }
    close(own.fd);
}

} // namespace

void name_per_run_directory()
{
    if (is_bundle(launcher_state.settings)) {
        name_bundle_run_directory();
        return;
    }
    name_extraction_directory_from(EXTRACTION_DIR_TEMPLATE);
    refuse_unfit_directory(launcher_state.extraction_dir, true);
}
