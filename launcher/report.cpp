#include "report.h"

#include "state.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void report_os_error(const char* what, int error_number)
{
    fprintf(stderr, "%s: %s\n", what, strerror(error_number));
}

void exit_with_message(const char* message)
{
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
    report_os_error("Error, couldn't unpack file to target path.", errno);
    end_launcher(2);
}

void exit_with_existing_directory()
{
    fprintf(stderr, "Error, extraction directory '%s' exists already.\n", launcher_state.extraction_dir);
    end_launcher(2);
}
