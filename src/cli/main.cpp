#include "cli/commands.h"

int main(int argc, char** argv) { return tolp_main(argc, argv); }
