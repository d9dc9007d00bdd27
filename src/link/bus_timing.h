// The bus timing: the least time each phase of the two-wire bus is held, on
// the port's clock, counted from the line change that began the phase. One
// table of named profiles; TOLP_BUS chooses one (standard by default).
//
// The standard profile keeps the bus no faster than it ran on the ISA ports
// the module was made for (one port access of about 1 us): there the floor
// costs nothing, as the accesses already take that long. On a faster port
// (PCIe cards, direct I/O) the floor holds the timing that 24C-series serial
// EEPROMs need. none turns the floor off (for a port known to be slow, and to
// show what the floor prevents). The data line's measured rise is added to
// the holds that begin at its release (bus.h).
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
    // The parts' own figures behind the holds that begin at a release of the
    // data line, with a margin, which the profile's own may already cover
    // with the rise:
    std::uint32_t chip_setup_ns;  // tSU:DAT, the data line high before the clock rises
    std::uint32_t chip_valid_ns;  // tAA at most: a chip's bit is driven this long after the fall
    std::uint32_t clock_fall_ns;  // tF at most: the clock's fall reaches the chips, before the data may change
};

// The chips' minimums, from 24C-series datasheets (ns):
//                    tHIGH tLOW  tSU:DAT tSU:STA tHD:STA tSU:STO tBUF  tAA (at most)
//   400 kHz parts     600  1300   100      600     600     600   1300   900
//   100 kHz parts    4000  4700   250     4700    4000    4700   4700  4500
// standard keeps the original ISA hardware's pace for 400 kHz parts (its
// sample comes about three accesses, 3 us, after the clock falls); fast has
// a margin of at least 25% on every phase of the 400 kHz parts; slow meets
// the 100 kHz parts with a margin, for them and for long cables. The clock's
// own rise is never measured (it cannot be read back): the clock high covers
// one of about (high - tHIGH) / 1.42, the chips' threshold being 0.7 VCC:
// 280 ns for standard and fast, 1050 ns for slow (the 100 kHz parts' tR).
inline constexpr BusTiming kBusProfiles[] = {
    //  name        high  low   setup su:sta hd:sta su:sto free   sample tSU:DAT tAA tF
    {"standard", 1000, 3000, 1000, 2000, 1000, 2000, 6000, 3000, 250, 1125, 300},
    {"fast", 1000, 1700, 300, 800, 800, 800, 1700, 1200, 250, 1125, 300},
    {"slow", 5500, 6000, 1000, 6000, 5000, 6000, 12000, 5500, 500, 5400, 300},
    {"none", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// The profile of that name in any case, as command words are, or nullptr.
inline const BusTiming* bus_profile_named(const char* name)
{
    for (const BusTiming& t : kBusProfiles)
        if (strcasecmp(t.name, name) == 0) return &t;
    return nullptr;
}
