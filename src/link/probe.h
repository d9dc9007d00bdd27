// The module probe: power-up, program mode, identification, the size file.
#pragma once

#include <cstdint>

namespace devlink {

// What a probe found. A probe that ends early says why on the console itself;
// the result tells the commands whether they may go on.
struct Probe {
    std::int32_t size = 0;      // dev0size + dev1size: 0 when no socket answered
    bool port_ok = false;       // the port could be opened
    bool bus_ok = false;        // the bus passed its check
    bool unidentified = false;  // a socket holds a chip that could not be identified
    bool size_file = false;     // dev_size.txt was written, whole
};

// Powers the module up and identifies its chips; prints the module line and
// writes dev_size.txt. When the port cannot be opened, or the bus fails its
// check ("No module answers on PORT: ..."), it stops there.
Probe probe();

// The probe for a command that works on the module's memory: the total size,
// or -1 when the bus does not work or a socket holds a chip that could not be
// identified. Working on the rest alone would read or write part of the
// module as if it were all of it, so the command stops with a message.
std::int32_t probe_whole_module();

}  // namespace devlink

// The probe as the I command knows it: the total size, 0 when the port or the
// bus does not work or no socket answered.
std::int32_t fenk_tolpinfo();
