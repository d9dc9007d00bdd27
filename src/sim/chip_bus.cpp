/*
 * Passes bus events on to the chips in the two sockets and then brings up to date what the bus
 * remembers of them. Clock pulses go only to chips that are not idle; START, STOP and power events
 * may reach idle ones too. Since such an event can start or end a transfer, released_, talker_ and
 * both_busy_ are worked out again after it, because pulse() in the header picks its path for the
 * next pulse from them.
 */
#include "sim/chip_bus.h"

namespace sim {

bool ChipBus::all_release() const
{
    for (const auto& c : chips_)
        if (c && !c->releases()) return false;
    return true;
}

void ChipBus::note_busy_chips()
{
    int busy = 0;
    talker_ = nullptr;
    for (auto& c : chips_)
        if (c && !c->idle()) {
            ++busy;
            talker_ = &*c;
        }
    // The loop leaves the last busy chip in talker_, so with two busy it has to be cleared again.
    both_busy_ = busy == 2;
    if (both_busy_) talker_ = nullptr;
}

void ChipBus::take_whole_pulse(bool line)
{
    if (talker_) {
        talker_->rise(line, ctx_);
        talker_->fall(ctx_);
        released_ = talker_->releases();
        // Idle chips get no clock edges, so a pulse can only end this transfer, not start another;
        // a recount is needed only then.
        if (talker_->idle()) note_busy_chips();
        return;
    }
    bool released = true;
    for (auto& c : chips_) {
        if (!c || c->idle()) continue;
        c->rise(line, ctx_);
        c->fall(ctx_);
        released = released && c->releases();
    }
    released_ = released;
    note_busy_chips();
}

bool ChipBus::strict_rise(bool short_low, bool early_data, bool& line)
{
    if (short_low) {
        // Makes strict_fall drop the matching fall, so the chips never get a fall without its
        // rise.
        marks_.skip_fall = true;  // a pulse too close to the last one is not seen
        return false;
    }
    if (early_data) line = marks_.sda_before_change;
    return true;
}

bool ChipBus::strict_fall(bool violated)
{
    const bool missed = marks_.skip_fall || violated;
    // Cleared whatever the result, so one missed rise costs one pulse.
    marks_.skip_fall = false;
    return !missed;
}

void ChipBus::data_edge(std::uint64_t now, bool line)
{
    const bool strict = strict_;
    ctx_.now_ns = now;
    if (line) {
        const bool early = too_soon(now, kStopSetup, marks_.rose);
        marks_.stopped = now;
        marks_.stop_seen = true;
        if (!(strict && early))
            for (auto& c : chips_)
                if (c) c->stop(ctx_);
    } else {
        const bool early = too_soon(now, kStartSetup, marks_.rose);
        // Without stop_seen, a first START at 500 ns would be measured against the initial stopped
        // = 0 and counted as a violation.
        const bool busy = marks_.stop_seen && too_soon(now, kBusFree, marks_.stopped);
        marks_.started = now;
        if (!(strict && (early || busy)))
            for (auto& c : chips_)
                if (c) c->start();
    }
    released_ = all_release();
    note_busy_chips();
}

void ChipBus::power_reset(std::uint64_t now)
{
    for (auto& c : chips_)
        if (c) c->power_reset(now);
    released_ = all_release();
    note_busy_chips();
}

void ChipBus::power_lost(std::uint64_t now)
{
    for (auto& c : chips_)
        if (c && c->busy(now)) c->power_reset(now);
    released_ = all_release();
    note_busy_chips();
}

bool ChipBus::stream_bit(std::uint32_t pos) const
{
    // Bits go lowest first. With 0x10000 bytes in socket 0, pos 524293 gives index 65536, which
    // becomes 0 in socket 1, bit 5.
    std::uint32_t index = pos / 8;
    for (const auto& c : chips_) {
        if (!c) continue;
        if (index < c->size()) return (c->read_byte(index) >> (pos % 8)) & 1;
        index -= c->size();
    }
    return true;
}

std::uint64_t ChipBus::violations() const
{
    std::uint64_t n = 0;
    for (std::uint64_t v : violations_) n += v;
    return n;
}

}  // namespace sim
