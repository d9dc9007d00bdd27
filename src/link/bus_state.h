// The bus's state for one run: the settings the run gives it, the rise it
// measured, and what it has done on the lines since. One value, made fresh
// where the run opens its port (start_bus), and held in one place (bus()):
// the module's protocol functions keep their fixed signatures (tolp_write_bit
// takes a bit and nothing else), so they find the state there instead of
// taking it as an argument.
#pragma once

#include "link/bus_timing.h"

#include <cstdint>

namespace devlink {

// What the environment chose for the bus (the cli reads it).
struct BusSettings {
    const BusTiming* profile = &kDefaultBusProfile;  // TOLP_BUS
    bool rise_fixed = false;                         // TOLP_RISE_NS given: no rise is measured
    std::uint32_t rise_ns = 0;                       // that rise
    bool show_rise = false;                          // TOLP_SHOW_TIMING: print the rise used
    unsigned line_delay_us = 0;                      // TOLP_BIT_DELAY_US: after each line change
};

// When the lines last changed, on the clock of the port they were measured on.
struct BusMarks {
    std::uint64_t clock_fell = 0, clock_rose = 0, data_changed = 0, stopped = 0;
    std::uint64_t port = 0;  // platform::port_generation() of that port
    // A chip drove the line in the last bit: it lets go of it only its tAA
    // after the clock fell, so a release of the host's is no release before.
    bool chip_drives = false;
    // The data line was high in the clock's last pulse, and the host has not
    // pulled it low since: a bit that leaves it high needs no rise, and a
    // chip's next bit is on the line at its tAA (a chip pulls the line low
    // within tAA; only a rise is slow).
    bool line_high = false;
    // Between a START and its STOP: the two-wire protocol, whose bits a chip
    // changes only after a fall of the clock (the back side's stream, which
    // has no START, changes at a rise).
    bool in_transfer = false;
};

// Four times the slowest chips' tAA (4.5 us for 100 kHz parts): a sample
// this long after the clock's fall reads a settled chip.
constexpr std::uint32_t SETTLED_SAMPLE_NS = 20000;

struct BusState {
    BusSettings settings;
    // The time a released data line takes to read high on this port's cable:
    // measured by the bus check (bus_fault), or the one the settings fix.
    std::uint32_t rise_ns = 0;
    // The rise as the chips see it: they see the line high at 0.7 VCC, where
    // the port reads it high at TTL's 2.0 V, about 0.51 of the line's RC
    // against 1.20: 2.36 times later; never less than the parts' own
    // (BusTiming::chip_rise_floor_ns).
    std::uint32_t chip_rise_ns = 0;
    // The profile with the rise added to every hold that begins at a release
    // of the data line (data setup, the sample after the clock falls, START
    // and STOP setup, the bus free time); the profile none keeps no floor.
    BusTiming timing = kBusProfiles[0];
    // After a bit a chip drove, the clock rises for a receiving chip no
    // earlier than this after the fall: the chip's release has risen and is
    // set up.
    std::uint32_t chip_released_ns = 0;
    // The data setup of a line that did not rise in the low phase.
    std::uint32_t steady_setup_ns = 0;
    BusMarks at;
    // The chip whose last page write may still be in its write cycle (0 for
    // none), and that page's address in the chip. It is known to be done once
    // it answers its address again.
    std::uint8_t programming_chip = 0;
    std::uint32_t programming_page = 0;
    std::uint64_t programming_stopped = 0;  // that page's STOP, on the port's clock
    bool programming_told = false;          // the console said that page was still in its cycle
    // While set (the probe's identification, R's proof of a kilobyte), each
    // bit a chip drives is read twice, at the sample time and again
    // settle_ns after the fall, long after any chip has settled (the clock
    // held low meanwhile); late_samples counts the bits that read
    // differently. With read_settled too, the bit is the second read's.
    bool checking_samples = false;
    bool read_settled = false;
    std::uint32_t settle_ns = SETTLED_SAMPLE_NS;
    std::uint32_t late_samples = 0;

    // Takes a rise for the run: rise_ns, and the timing made from it.
    void use_rise(std::uint32_t ns);
};

// The run's bus. Constant-initialised, so looking it up costs what reading a
// variable does: the bus's inner loops do it for every line change.
inline BusState& bus()
{
    static constinit BusState state;
    return state;
}

// Begins a run's bus from its settings: no rise measured yet, no marks, no
// write cycle pending.
void start_bus(const BusSettings& settings);

}  // namespace devlink
