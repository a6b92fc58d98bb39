// The launcher's entry: one fixed sequence from the environment to the exit
// status of the child.
#include "child.h"
#include "cleanup.h"
#include "prepare.h"
#include "relro.h"
#include "extract.h"
#include "payload_reader.h"

int main(int argc, char** argv)
{
    protect_relocated_data();
    prepare_environment();
    name_extraction_directory();
    install_termination_handling();
    open_payload_reader();
    enable_cleanup();
    while (extract_next_entry()) {
    }
    close_payload_reader();
    return launch_child_and_wait(argc, argv);
}
