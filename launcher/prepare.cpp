#include "prepare.h"

#include "bundle_directory.h"
#include "environment.h"
#include "path_template.h"
#include "report.h"
#include "settings.h"
#include "state.h"
#include "user_directory.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

void refuse_elevated_privileges()
{
    // The kernel hands the ids that the process was started with in the
    // auxiliary vector: nothing runs before this step that could change
    // them, and reading them there spares four system calls per start.
    launcher_state.user = static_cast<uid_t>(getauxval(AT_EUID));
    if (getauxval(AT_SECURE) != 0 || getauxval(AT_UID) != launcher_state.user ||
        getauxval(AT_GID) != getauxval(AT_EGID))
        exit_with_elevated_privileges();
}

void take_settings(const char* section)
{
    launcher_state.settings = decode_settings(section);
}

void refuse_damaged_settings()
{
    if (launcher_state.settings.damaged)
        exit_with_message(MESSAGE_BAD_DATA);
}

void prepare_environment()
{
    unsetenv("ZIRVEN_ONEFILE_START");
    unsetenv("ZIRVEN_ONEFILE_TIME_US");
    unsetenv("ZIRVEN_ONEFILE_RANDOM");
    char pid_text[128];
    snprintf(pid_text, sizeof pid_text, "%ld", static_cast<long>(getpid()));
    set_environment_or_end("ZIRVEN_ONEFILE_PARENT", pid_text);
}

void name_extraction_directory()
{
    LauncherState& s = launcher_state;
    const char* templ = s.settings.extraction_template;
    if (!has_per_run_token(templ)) {
        // A cached template names the copy. Where it cannot be expanded (no
        // home directory, say), the run falls back to a per-run directory.
        if (expand_path_template(s.cached_dir, templ, PATH_BUFFER_SIZE)) {
            s.cached_copy = true;
            return;
        }
        s.cached_dir[0] = '\0';
        templ = EXTRACTION_DIR_TEMPLATE;
    }
    if (strcmp(templ, EXTRACTION_DIR_TEMPLATE) == 0) {
        name_per_run_directory();
    } else {
        name_extraction_directory_from(templ);
        refuse_unfit_directory(s.extraction_dir, false);
    }
}

void enable_cleanup()
{
    launcher_state.cleanup_enabled = true;
}
