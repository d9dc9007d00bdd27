// The serial data line in programming mode, between the PC's port and the
// chips, and the clock's fall as the chips see it: who pulls the line and, of
// its analogue side, what decides a bit.
//
// What it models:
// - the released line's rise: the port's status register reads it high
//   sda_rise_ns after the release, the chips see it high sda_rise_chip_ns
//   after (their threshold, 0.7 VCC, comes later on an RC rise than the
//   port's TTL one);
// - a chip's tAA: its new output comes chip_taa_ns after the clock's fall
//   (late_taa_ns from late_from_ms on, in late_socket); until then the line
//   shows what the chips drove before the fall;
// - the clock's fall: the chips see the clock low scl_fall_ns after the
//   write that lowered it;
// - a line stuck low (data_stuck_low).
// What it leaves out: the line's fall (a pull is at once), the rise's shape
// (the line is low until the moment it reads high), noise and ringing.
//
// Steady: with none of these set, the line is at every moment the wired AND
// of the PC's and the chips' release, as both the chips and the port see it,
// and nothing of it is ever due. Its readings then take that at once.
#pragma once

#include "sim/chip_bus.h"
#include "sim/module_conf.h"

#include <algorithm>
#include <cstdint>

namespace sim {

class DataLine {
public:
    void configure(const ModuleConf& conf)
    {
        port_rise_ns_ = conf.sda_rise_ns;
        chip_rise_ns_ = conf.sda_rise_chip_ns == NEVER ? conf.sda_rise_ns : conf.sda_rise_chip_ns;
        taa_ns_ = conf.chip_taa_ns;
        late_taa_ns_ = conf.late_taa_ns;
        late_from_ns_ = conf.late_from_ns;
        late_socket_ = conf.late_socket;
        scl_fall_ns_ = conf.scl_fall_ns;
        stuck_low_ = conf.data_stuck_low;
        steady_ = !stuck_low_ && !port_rise_ns_ && !chip_rise_ns_ && !taa_ns_ && !late_taa_ns_ && !scl_fall_ns_;
    }
    bool steady() const { return steady_; }
    bool stuck_low() const { return stuck_low_; }

    // The line as the chips see it and as the port's status register reads
    // it, at `now`, while the PC releases it or not.
    template <bool steady>
    bool as_chips_see(bool pc_releases, const ChipBus& chips, std::uint64_t now) const
    {
        if constexpr (steady) return pc_releases & chips.released();
        return !stuck_low_ && pc_releases && chips_release(chips, now) && now >= chips_see_high_at_;
    }
    template <bool steady>
    bool as_port_reads(bool pc_releases, const ChipBus& chips, std::uint64_t now) const
    {
        if constexpr (steady) return pc_releases & chips.released();
        return !stuck_low_ && pc_releases && chips_release(chips, now) && now >= port_reads_high_at_;
    }
    // What a strict chip sampled before its output was valid is read as: the
    // line as the chips drove it before the clock's fall.
    bool as_driven_before_the_fall(bool pc_releases, const ChipBus& chips) const
    {
        return !stuck_low_ && pc_releases && chips.released_before_fall();
    }

    // The line was released (no one pulls it any more) at `now`: its rise
    // begins, and the chips see it high when rise_due() comes.
    void released(std::uint64_t now)
    {
        if (!port_rise_ns_ && !chip_rise_ns_) return;
        chips_see_high_at_ = now + chip_rise_ns_;
        port_reads_high_at_ = now + port_rise_ns_;
        rise_due_ = chips_see_high_at_;
    }
    // The clock fell at `now`, with `socket`'s chip talking (-1: none or
    // both): the chips' new output comes their tAA later, at settle_due().
    void clock_fell(std::uint64_t now, int socket)
    {
        clock_fell_at_ = now;
        const bool late = now >= late_from_ns_ && (late_socket_ < 0 || socket == late_socket_);
        if (const std::uint64_t taa = late ? late_taa_ns_ : taa_ns_; taa) {
            chip_out_at_ = now + taa;
            settle_due_ = chip_out_at_;
        }
    }
    // The chips still see the clock high at `now`, after a write lowered it.
    bool chips_see_clock_high(std::uint64_t now) const { return now < clock_fell_at_ + scl_fall_ns_; }

    // The moments due: the chips see a rise, a chip's output settles.
    std::uint64_t next_event() const { return std::min(rise_due_, settle_due_); }
    std::uint64_t rise_due() const { return rise_due_; }
    std::uint64_t settle_due() const { return settle_due_; }
    // Each taken when it came: it gives the moment it was due.
    std::uint64_t take_rise()
    {
        rise_due_ = NEVER;
        return chips_see_high_at_;
    }
    std::uint64_t take_settle()
    {
        settle_due_ = NEVER;
        return chip_out_at_;
    }

private:
    // The chips' part of the line: what they drove before the clock's fall
    // until their new output comes.
    bool chips_release(const ChipBus& chips, std::uint64_t now) const
    {
        return now < chip_out_at_ ? chips.released_before_fall() : chips.released();
    }

    std::uint64_t port_rise_ns_ = 0, chip_rise_ns_ = 0;
    std::uint64_t taa_ns_ = 0, late_taa_ns_ = 0, late_from_ns_ = NEVER;
    int late_socket_ = -1;
    std::uint64_t scl_fall_ns_ = 0;
    bool stuck_low_ = false;
    bool steady_ = true;

    std::uint64_t chips_see_high_at_ = 0;   // the released line is high to the chips from then
    std::uint64_t port_reads_high_at_ = 0;  // and to the port
    std::uint64_t rise_due_ = NEVER;
    std::uint64_t chip_out_at_ = 0;  // a chip's output after the last fall, from then
    std::uint64_t settle_due_ = NEVER;
    std::uint64_t clock_fell_at_ = 0;
};

}  // namespace sim
