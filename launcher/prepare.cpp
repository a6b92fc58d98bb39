#include "prepare.h"

#include "path_template.h"
#include "payload_symbols.h"
#include "report.h"
#include "state.h"
#include "user_directory.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

void refuse_elevated_privileges()
{
    if (getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid())
        exit_with_elevated_privileges();
}

void prepare_environment()
{
    unsetenv("ZIRVEN_ONEFILE_START");
    unsetenv("ZIRVEN_ONEFILE_TIME_US");
    unsetenv("ZIRVEN_ONEFILE_RANDOM");
    char pid_text[128];
    snprintf(pid_text, sizeof pid_text, "%ld", static_cast<long>(getpid()));
    setenv("ZIRVEN_ONEFILE_PARENT", pid_text, 1);
}

const char* extraction_template()
{
    // The tool wrote it NUL-terminated within its field; the last byte of
    // the field stays zero, so a damaged file still gives a terminated text.
    const char* packed = zirven_settings + zirven::SETTINGS_TEMPLATE_OFFSET;
    if (packed[0] == '\0' || packed[zirven::SETTINGS_TEMPLATE_SIZE - 1] != '\0')
        return EXTRACTION_DIR_TEMPLATE;
    return packed;
}

void name_extraction_directory()
{
    LauncherState& s = launcher_state;
    const char* templ = extraction_template();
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
    if (strcmp(templ, EXTRACTION_DIR_TEMPLATE) == 0)
        name_per_run_directory();
    else
        name_extraction_directory_from(templ);
}

void enable_cleanup()
{
    launcher_state.cleanup_enabled = true;
}
