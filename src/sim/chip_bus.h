// The chips' two-wire bus in programming mode: the chips of both sockets, the
// line they pull, the moments the lines last changed and the chips' minimum
// times checked against them. The simulator hands it each clock edge and each
// data line change while the clock is high, with the virtual time and the
// data line as the chips sample it; it never looks at the registers.
//
// A chip that sees its timing violated counts it; with `strict` (timing =
// strict in module.conf) it also misbehaves as a real one would: it misses
// the edge, the condition or the bit.
#pragma once

#include "sim/chip.h"
#include "sim/chip_timing.h"
#include "sim/module_conf.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

class ChipBus {
public:
    // The chips' class (whose minimums they check) and whether they are strict.
    void configure(const ModuleConf& conf)
    {
        minimum_ns_ = conf.slow_chips ? kSlowChipMinimumNs : kChipMinimumNs;
        strict_ = conf.timing_misbehaves;
    }
    // Steady: chips that only count a violated timing, and never misbehave
    // for it; a run's edges then never depend on it.
    bool steady() const { return !strict_; }
    bool strict() const { return strict_; }
    // Puts a chip in a socket, at `linear` in the cascade of the back side.
    void insert(int socket, std::vector<std::uint8_t> memory, const ModuleConf& conf, std::uint32_t linear)
    {
        chips_[socket].emplace(socket, std::move(memory), conf, linear);
    }
    Chip* chip(int socket) { return chips_[socket] ? &*chips_[socket] : nullptr; }

    // The socket of the chip that is not idle (the one that may drive the
    // line), or -1 when none or both are busy.
    int talking_socket() const { return talker_ ? talker_->socket() : -1; }

    // No chip pulls the data line low (kept after every chip event).
    bool released() const { return released_; }

    // A clock edge: the chips' timing checked, then the edge given to the
    // chips; `line` is the data line as they sample it.
    template <bool strict>
    void clock_rose(std::uint64_t now, bool line);
    template <bool strict>
    void clock_fell(std::uint64_t now);
    // A clock pulse whose rise at `up` and fall at `down` nothing else on the
    // bus comes between, taken by chips that only count: both edges' timing
    // checked at their own times, then the chips take the pulse at its end.
    // It is the two edges of clock_rose and clock_fell: inside a byte's first
    // seven bits, the talking chip's shift; else each chip's rise and fall.
    void pulse(std::uint64_t up, std::uint64_t down, bool line)
    {
        rose<false>(up, line);
        fell(down);
        if (both_busy_ || (talker_ && !talker_->in_mid_byte())) [[unlikely]]
            return take_whole_pulse(line);
        if (talker_) talker_->mid_byte_pulse(line);
        released_ = !talker_ || talker_->releases();
    }
    // The data line changed while the clock is high: a START (low) or a STOP
    // (high).
    void data_edge(std::uint64_t now, bool line);
    // A data change that came while the chips still saw the clock high (its
    // fall takes scl_fall_ns to reach them): counted as its own kind.
    void data_change_before_clock_fell() { ++violations_[kClockFall]; }
    // The data line as the chips last saw it change, for the setup checks.
    void mark_data_line(std::uint64_t now, bool before, bool after)
    {
        if (before == after) return;
        marks_.sda_changed = now;
        marks_.sda_before_change = before;
    }
    // A status sample while the clock is low: true (and counted) when it
    // comes before a chip's output is valid. A strict chip is then read as it
    // drove the line before the fall: released_before_fall().
    bool sample_too_soon(std::uint64_t now) { return too_soon(now, kValid, marks_.fell); }
    bool released_before_fall() const { return marks_.chips_released_before_fall; }

    // Power lost or given: every chip back to idle.
    void power_reset(std::uint64_t now);
    // Power lost: a chip in its write cycle tears its page and is reset at
    // once; the others keep their state until the power-on reset.
    void power_lost(std::uint64_t now);
    // The back side's stream in configuration mode: bit `pos` of the cascade
    // (socket 0, then socket 1); behind its end the line reads high.
    bool stream_bit(std::uint32_t pos) const;

    // The pages the chips programmed since the last call, each given to
    // `store(socket, const Chip&, page base)`.
    template <class Store>
    void take_programmed_pages(Store&& store)
    {
        ctx_.pages_to_store = 0;
        for (int socket = 0; socket < 2; ++socket)
            if (auto& c = chips_[socket])
                for (const std::uint32_t base : c->take_programmed_pages()) store(socket, *c, base);
    }
    bool pages_to_store() const { return ctx_.pages_to_store != 0; }
    std::uint64_t page_writes() const { return ctx_.page_writes; }
    std::uint64_t violations(TimingKind kind) const { return violations_[kind]; }
    std::uint64_t violations() const;

private:
    template <bool strict>
    bool rose(std::uint64_t now, bool& line);
    bool fell(std::uint64_t now);
    [[gnu::cold, gnu::noinline]] bool strict_rise(bool short_low, bool early_data, bool& line);
    [[gnu::cold, gnu::noinline]] bool strict_fall(bool violated);
    [[gnu::noinline]] void take_whole_pulse(bool line);
    // Counts a violation of `kind` when less than its minimum has passed since `since`.
    bool too_soon(std::uint64_t now, TimingKind kind, std::uint64_t since)
    {
        if (now - since >= minimum_ns_[kind]) return false;
        ++violations_[kind];
        return true;
    }
    bool all_release() const;
    // Keeps talker_ and both_busy_ after a chip event that may start or end a chip's transfer.
    void note_busy_chips();

    std::optional<Chip> chips_[2];
    bool released_ = true;
    // The one chip that is not idle, or nullptr when none or both are (both_busy_).
    Chip* talker_ = nullptr;
    bool both_busy_ = false;
    BusContext ctx_;
    // When the bus lines last changed, for the timing checks.
    struct Marks {
        std::uint64_t fell = 0, rose = 0, sda_changed = 0, started = 0, stopped = 0;
        bool stop_seen = false;
        bool sda_before_change = true;           // the level before sda_changed
        bool chips_released_before_fall = true;  // the chips' output before the last fall
        bool skip_fall = false;                  // the chips missed the rise of this pulse
    } marks_;
    std::uint64_t violations_[kTimingKinds] = {};
    const std::uint32_t* minimum_ns_ = kChipMinimumNs;
    bool strict_ = false;
};

template <bool strict>
inline bool ChipBus::rose(std::uint64_t now, bool& line)
{
    const bool short_low = too_soon(now, kLow, marks_.fell);
    const bool early_data = marks_.sda_changed > marks_.fell && too_soon(now, kDataSetup, marks_.sda_changed);
    marks_.rose = now;
    ctx_.now_ns = now;
    return !strict || strict_rise(short_low, early_data, line);
}

inline bool ChipBus::fell(std::uint64_t now)
{
    const bool short_high = too_soon(now, kHigh, marks_.rose);
    const bool short_hold = marks_.started > marks_.rose && too_soon(now, kStartHold, marks_.started);
    marks_.fell = now;
    marks_.chips_released_before_fall = released_;
    ctx_.now_ns = now;
    return short_high || short_hold;
}

template <bool strict>
inline void ChipBus::clock_rose(std::uint64_t now, bool line)
{
    if (!rose<strict>(now, line)) return;
    for (auto& c : chips_)
        if (c && !c->idle()) c->rise(line, ctx_);
}

template <bool strict>
inline void ChipBus::clock_fell(std::uint64_t now)
{
    const bool violated = fell(now);
    if (strict && !strict_fall(violated)) return;
    bool released = true;
    for (auto& c : chips_) {
        if (!c || c->idle()) continue;
        c->fall(ctx_);
        released = released && c->releases();
    }
    released_ = released;
    note_busy_chips();
}

}  // namespace sim
