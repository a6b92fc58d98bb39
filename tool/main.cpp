/*
 * Passes the command line to run_cli, whose result becomes the exit status.
 */
#include "zirven/commands/cli.hpp"

int main(int argc, char** argv)
{
    return zirven::run_cli(argc, argv);
}
