// The module probe: power-up, program mode, identification, the size file.
#pragma once

#include <cstdint>

// Powers the module up and identifies its chips; prints the module line and
// writes dev_size.txt. Returns the total size, 0 when the bus does not work
// (tolp_bus_failed, after "No module answers on PORT: ...").
std::int32_t fenk_tolpinfo();
extern bool tolp_bus_failed;

// The probe for a command that works on the module's memory: the total size,
// or -1 when the bus does not work or a socket holds a chip that could not be
// identified. Working on
// the rest alone would read or write part of the module as if it were all of
// it, so the command stops with a message.
std::int32_t fenk_probe_whole_module();
