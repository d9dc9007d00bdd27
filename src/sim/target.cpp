/*
 * Plays the configuration target as a state machine on virtual time: a timed reset, then a clock
 * that toggles every half period and samples the data line as it rises. Each step takes at most
 * one due event and schedules the next from that event's own time, so a late call shifts no edges.
 * A reset drops the captured bytes but keeps the total bit count, on which the key depends.
 */
#include "sim/target.h"

namespace sim {

void Target::start_reset(std::uint64_t at)
{
    phase_ = Phase::reset;
    reset_ = true;
    clock_high_ = false;
    stop_after_fall_ = false;
    captured_.clear();
    partial_ = 0;
    bits_since_reset_ = 0;
    next_event_ = at + (reset_ns_ ? reset_ns_ : 8 * half_ns_);  // four clock periods unless set
}

void Target::power_on(std::uint64_t now)
{
    if (attached_ && phase_ == Phase::waiting) start_reset(now);
}

void Target::sample(bool data_line)
{
    // The tenth bit after a reset finds the count at 9 and sets bit 1 of the second byte.
    if (data_line) partial_ = static_cast<std::uint8_t>(partial_ | (1u << (bits_since_reset_ % 8)));
    ++bits_since_reset_;
    ++bits_total_;
    if (bits_since_reset_ % 8 == 0) {
        captured_.push_back(partial_);
        partial_ = 0;
        // Only noted here: the clock still has to fall before the target stops.
        if (bytes_ && captured_.size() >= bytes_) stop_after_fall_ = true;
    }
    if (key_after_bits_ && bits_total_ >= key_after_bits_) key_ = true;
}

bool Target::step(std::uint64_t now, bool data_line, std::uint64_t& at)
{
    if (!attached_ || next_event_ > now) return false;
    at = next_event_;
    switch (phase_) {
    case Phase::reset:
        reset_ = false;
        phase_ = Phase::clocking;
        next_event_ = at + half_ns_;  // the first edge after a reset is a rising edge
        break;
    case Phase::clocking:
        if (!clock_high_) {
            clock_high_ = true;
            sample(data_line);
            next_event_ = at + half_ns_;
        } else {
            clock_high_ = false;
            // The reset zeroes the bit count, so without the flag it would recur each time the
            // count got there again.
            if (reset_at_bit_ && !did_reset_at_bit_ && bits_since_reset_ >= reset_at_bit_) {
                did_reset_at_bit_ = true;
                start_reset(at);
            } else if (stop_after_fall_) {
                phase_ = Phase::stopped;
                stopped_at_ = at;
                next_event_ = NEVER;
            } else {
                next_event_ = at + half_ns_;
            }
        }
        break;
    default: next_event_ = NEVER; break;
    }
    return true;
}

void Target::final_edge(bool data_line)
{
    if (!attached_) return;
    // Only a low clock has a rising edge next.
    if (phase_ == Phase::clocking && !clock_high_ && !stop_after_fall_) sample(data_line);
    if (phase_ != Phase::waiting) {
        phase_ = restarts_ ? Phase::waiting : Phase::stopped;
        next_event_ = NEVER;
    }
}

bool Target::key(std::uint64_t now) const
{
    constexpr std::uint64_t kSecond = 1000000000ULL;
    return key_ || (phase_ == Phase::stopped && now >= stopped_at_ + kSecond);
}

}  // namespace sim
