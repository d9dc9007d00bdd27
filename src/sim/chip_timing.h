// What the simulated chips require of the bus timing: the 24C-series serial
// EEPROM minimums (the AT17 parts emulate 24CXX EEPROMs), for the 400 kHz
// parts at 2.7 to 5.5 V (chip_speed = fast, the default) and for the 100 kHz
// parts (chip_speed = standard: the 1.8 V columns and 5 V-only parts). This
// is the simulator's own copy: the host's profiles are checked against it,
// not taken from it.
#pragma once

#include <cstdint>

namespace sim {

enum TimingKind {
    kHigh,
    kLow,
    kDataSetup,
    kStartSetup,
    kStartHold,
    kStopSetup,
    kBusFree,
    kValid,
    kClockFall,
    kTimingKinds
};

inline constexpr const char* kTimingKindNames[kTimingKinds] = {"tHIGH",   "tLOW", "tSU:DAT", "tSU:STA", "tHD:STA",
                                                               "tSU:STO", "tBUF", "tAA",     "tF"};

inline constexpr std::uint32_t kChipMinimumNs[kTimingKinds] = {
    600,   // tHIGH: clock high
    1300,  // tLOW: clock low
    100,   // tSU:DAT: data stable before the clock rises
    600,   // tSU:STA: clock high before a START
    600,   // tHD:STA: START before the clock falls
    600,   // tSU:STO: clock high before a STOP
    1300,  // tBUF: bus free between a STOP and a START
    900,   // tAA: clock fall to valid data out (a sample before it sees the old bit)
    0,     // tF: a data change while the chips still see the clock high (scl_fall_ns)
};

inline constexpr std::uint32_t kSlowChipMinimumNs[kTimingKinds] = {
    4000,  // tHIGH
    4700,  // tLOW
    250,   // tSU:DAT
    4700,  // tSU:STA
    4000,  // tHD:STA
    4700,  // tSU:STO
    4700,  // tBUF
    4500,  // tAA
    0,     // tF
};

}  // namespace sim
