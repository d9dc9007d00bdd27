// The module probe: power-up, program mode, identification, the size file.
#pragma once

#include <cstdint>

std::int32_t fenk_tolpinfo();

// The probe for a command that works on the module's memory: the total size,
// or -1 when a socket holds a chip that could not be identified. Working on
// the rest alone would read or write part of the module as if it were all of
// it, so the command stops with a message.
std::int32_t fenk_probe_whole_module();
