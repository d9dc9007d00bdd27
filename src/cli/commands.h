// cli: the command line. The command table (word, arguments, worker, whether
// the command uses the port), the banner and usage text made from it, the port
// selection from TOLP_PORT, and the program's entry.
#pragma once

#include <cstddef>

extern const char* const usagetxt;
extern const char bannertxt[];

// One command word of the table.
struct Command {
    enum class Takes { nothing, optional_name, name, name_and_count };
    const char* word;  // upper case; the command line may use any case
    const char* args;  // as the usage text shows them
    const char* what;  // the usage text's explanation
    Takes takes;
    bool uses_port;       // drives the module or its back side
    bool name_is_output;  // its name is the file it makes (R, RR, MT)
    bool lists;           // standard output is its result (L, DIR): lost output when it is closed
};

// The commands, in the order of the usage text.
extern const Command* const command_table;
extern const std::size_t command_count;

namespace cli {
// The program's entry: runs one command and returns its exit status.
int run(int argc, char** argv);
}  // namespace cli
