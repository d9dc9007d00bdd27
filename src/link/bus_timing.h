// The bus timing: the least time each phase of the two-wire bus is held, on
// the port's clock, counted from the line change that began the phase. One
// table of named profiles; TOLP_BUS chooses one (auto by default).
//
// auto is made from the chips' own minimums: each phase is the 400 kHz
// parts' figure with a margin of 5%, and the holds that begin at a release
// of the data line add its rise as the chips see it (bus.h); every hold adds
// the clock's step. It runs at the pace the chips allow on any port; slow is
// made the same way for the 100 kHz parts. The others are fixed floors:
// standard keeps the holds of the ISA hardware the module was made for, fast
// a margin of at least 25% over the 400 kHz parts, none no floor at all (for
// a port known to be slow, and to show what the floor prevents).
#pragma once

#include <cstdint>
#include <cstring>
#include <strings.h>

namespace devlink {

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
    // The least rise the chips are taken to see on a released data line:
    // 1.42 times the parts' largest tR (300 ns for 400 kHz parts, 1000 ns for
    // 100 kHz parts), since they see it high at 0.7 VCC.
    std::uint32_t chip_rise_floor_ns;
    // No floor at all: every hold is left to the port's own pace.
    bool no_floor = false;
};

// The chips' minimums, from 24C-series datasheets, are docs/timing.md's
// first rows (a test holds its profile rows to this table). auto is the
// 400 kHz parts' row plus 5%, slow the 100 kHz parts' row plus 5%; standard
// keeps the original ISA hardware's holds for 400 kHz parts (its sample comes
// about three accesses, 3 us, after the clock falls); fast has a margin of at
// least 25% on every phase of the 400 kHz parts. The clock's own rise is
// never measured (it cannot be read back; the data register drives it
// push-pull, so it is short): the clock high covers one of about
// (high - tHIGH) / 1.42, the chips' threshold being 0.7 VCC: 20 ns for auto,
// 140 ns for slow, 280 ns for standard and fast.
// clang-format off
inline constexpr BusTiming kBusProfiles[] = {
    //  name        high  low   setup su:sta hd:sta su:sto free  sample tSU:DAT tAA  tF   rise
    {"auto",         630, 1365,  105,   630,   630,   630,  1365,  945,  105,   945, 300,  426},
    {"standard",    1000, 3000, 1000,  2000,  1000,  2000,  6000, 3000,  250,  1125, 300,  426},
    {"fast",        1000, 1700,  300,   800,   800,   800,  1700, 1200,  250,  1125, 300,  426},
    {"slow",        4200, 4935,  263,  4935,  4200,  4935,  4935, 4725,  263,  4725, 300, 1420},
    {"none",           0,    0,    0,     0,     0,     0,     0,    0,    0,     0,   0,    0, true},
};
// A run's profile when TOLP_BUS is unset.
inline constexpr const BusTiming& kDefaultBusProfile = kBusProfiles[0];
// clang-format on

// The profile of that name in any case, as command words are, or nullptr.
inline const BusTiming* bus_profile_named(const char* name)
{
    for (const BusTiming& t : kBusProfiles)
        if (strcasecmp(t.name, name) == 0) return &t;
    return nullptr;
}

}  // namespace devlink
