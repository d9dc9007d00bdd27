// The bus timing: the least time each phase of the two-wire bus is held, on
// the port's clock, counted from the line change that began the phase. One
// table of named profiles; TOLP_BUS chooses one (standard by default).
//
// The standard profile keeps the bus no faster than it ran on the ISA ports
// the module was made for (one port access of about 1 us): there the floor
// costs nothing, as the accesses already take that long. On a faster port
// (PCIe cards, direct I/O) the floor holds the timing that 24C-series serial
// EEPROMs need at 2.7 V. fast is those datasheet minimums with a small margin;
// slow doubles standard, for long cables; none turns the floor off (for a port
// known to be slow, and to show what the floor prevents).
#pragma once

#include <cstdint>
#include <cstring>
#include <strings.h>

struct BusTiming {
    const char* name;
    std::uint32_t high_ns;         // clock high
    std::uint32_t low_ns;          // clock low
    std::uint32_t data_setup_ns;   // data line stable before the clock rises
    std::uint32_t start_setup_ns;  // clock high before the data falls (START)
    std::uint32_t start_hold_ns;   // data low before the clock falls after a START
    std::uint32_t stop_setup_ns;   // clock high before the data rises (STOP)
    std::uint32_t bus_free_ns;     // from a STOP to the next START
    std::uint32_t sample_ns;       // from the clock's fall to reading the data line
};

inline constexpr BusTiming kBusProfiles[] = {
    //  name        high  low   setup su:sta hd:sta su:sto free   sample
    {"standard", 1000, 3000, 1000, 2000, 1000, 2000, 6000, 1000},
    {"fast", 1000, 1400, 300, 700, 700, 700, 1400, 1000},
    {"slow", 2000, 6000, 2000, 4000, 2000, 4000, 12000, 2000},
    {"none", 0, 0, 0, 0, 0, 0, 0, 0},
};

// The profile of that name in any case, as command words are, or nullptr.
inline const BusTiming* bus_profile_named(const char* name)
{
    for (const BusTiming& t : kBusProfiles)
        if (strcasecmp(t.name, name) == 0) return &t;
    return nullptr;
}
