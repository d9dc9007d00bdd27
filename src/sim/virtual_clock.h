// The simulator's virtual clock: every register access and every wait of the
// run advances it instead of taking real time; the ready delay, the chips'
// write cycles, the target's clock and the simulated user run on it.
#pragma once

#include "sim/module_conf.h"

#include <cstdint>

namespace sim {

struct VirtualClock {
    std::uint64_t now = 0;
    // The earliest moment at which the target or the simulated user acts.
    std::uint64_t next_event = NEVER;
};

}  // namespace sim
