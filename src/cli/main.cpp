/*
 * Hands the arguments and the port opener to cli::run, whose result becomes the exit status.
 */
#include "cli/commands.h"
#include "cli/port_select.h"

int main(int argc, char** argv) { return cli::run(argc, argv, cli::open_selected_port); }
