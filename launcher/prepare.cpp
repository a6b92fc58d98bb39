#include "prepare.h"

#include "path_template.h"
#include "state.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void prepare_environment()
{
    unsetenv("ZIRVEN_ONEFILE_START");
    unsetenv("ZIRVEN_ONEFILE_TIME_US");
    unsetenv("ZIRVEN_ONEFILE_RANDOM");
    char pid_text[128];
    snprintf(pid_text, sizeof pid_text, "%ld", static_cast<long>(getpid()));
    setenv("ZIRVEN_ONEFILE_PARENT", pid_text, 1);
}

void name_extraction_directory()
{
    if (!expand_path_template(launcher_state.extraction_dir, EXTRACTION_DIR_TEMPLATE, PATH_BUFFER_SIZE)) {
        fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", EXTRACTION_DIR_TEMPLATE);
        abort();
    }
}

void enable_cleanup()
{
    launcher_state.cleanup_enabled = true;
}
