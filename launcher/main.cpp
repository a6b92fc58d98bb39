// The launcher's entry: one fixed sequence from the environment to the exit
// status of the child. Each step that may end the process, or replace it
// with the program, says so where it is declared.
#include "cached_copy.h"
#include "child.h"
#include "cleanup.h"
#include "prepare.h"
#include "relro.h"
#include "extract.h"
#include "own_path.h"
#include "payload_reader.h"
#include "payload_symbols.h"

int main(int argc, char** argv)
{
    refuse_elevated_privileges();
    protect_relocated_data();
    take_settings(zirven_settings);
    refuse_damaged_settings();
    prepare_environment();
    read_own_path_raw();
    name_extraction_directory();
    exec_cached_copy_or_stage(argc, argv);
    install_termination_handling();
    open_payload_reader();
    enable_cleanup();
    while (extract_next_entry()) {
    }
    close_payload_reader();
    settle_and_exec_cached_copy(argc, argv);
    return launch_child_and_wait(argc, argv);
}
