// cli: the command line. This file: the command table (word, arguments,
// worker, whether the command uses the port) and the banner and usage text
// made from it. The run itself is in cli/run.cpp, its end on the port in
// cli/port_finish.h, the settings in cli/settings.h.
//
// The layer's failures: a worker's status is the exit status (-1 is 255);
// the run turns base::Interrupted into 128 + the signal and PortFailure into
// its message and 255; the settings' parsers give false with the message.
#pragma once

#include "platform/port.h"

#include <cstddef>
#include <string>

extern const char* const usagetxt;
extern const char bannertxt[];

namespace cli {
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
}  // namespace cli

// The commands, in the order of the usage text.
extern const cli::Command* const command_table;
extern const std::size_t command_count;

namespace cli {

// The file MT makes and TEST compares with when no name is given.
constexpr const char* kDefaultTestFile = "test.bin";

// What a worker gets of the command line.
struct Call {
    const char* name;           // the first argument, or "" when there is none
    const char* optional_name;  // the first argument when it is the only one, or nullptr
    const char* count;          // RR's second argument
};

struct CommandEntry {
    Command command;
    int (*run)(const Call&);
};

// The command of a word in any case, or nullptr.
const CommandEntry* find_command(std::string word);

// The program's entry (cli/run.cpp): runs one command and returns its exit
// status. The port is the one TOLP_PORT names (open_selected_port); a model
// of a backend's hardware (the direct I/O double of the tests) gives its own.
int run(int argc, char** argv, platform::PortOpener open_port);

}  // namespace cli
