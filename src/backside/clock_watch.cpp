/*
 * Reduces timed looks at a clock line to bounds on its half period and to running extremes, which
 * verdict compares. look must precede bit_written within a pass, as it stores the earlier look's
 * time that the bit is measured from. restart clears the current stretch but keeps the extremes
 * and the baseline with the most levels.
 */
#include "backside/clock_watch.h"

namespace backside {

void ClockWatch::look(std::uint64_t lo, std::uint64_t hi, bool edge)
{
    if (last_lo_ != NONE) {
        const std::uint64_t interval = hi - last_lo_;
        if (interval > longest_gap_) longest_gap_ = interval;
        if (bit_in_last_pass_ && interval < busiest_pass_) busiest_pass_ = interval;
    }
    bit_in_last_pass_ = false;
    // Checked at the next edge only: a clock that stopped hides no edge.
    if (edge && edge_hi_ != NONE) {
        if (!last_look_had_edge_ && last_hi_ - edge_before_lo_ > gap_without_edge_)
            gap_without_edge_ = last_hi_ - edge_before_lo_;
        if (hi - edge_before_lo_ > gap_with_edge_) gap_with_edge_ = hi - edge_before_lo_;
        // Measured from the end of the look that saw the level begin to the start of the last one
        // before it ended; 0 when two looks in a row saw edges, where the subtraction would wrap.
        const std::uint64_t level = last_lo_ > edge_hi_ ? last_lo_ - edge_hi_ : 0;
        if (level > longest_level_) longest_level_ = level;
        ++levels_;
    }
    if (edge && last_lo_ != NONE) {
        if (first_hi_ == NONE) {
            first_hi_ = hi;
            first_before_lo_ = last_lo_;
        }
        edge_hi_ = hi;
        edge_before_lo_ = last_lo_;
    }
    before_lo_ = last_lo_;
    last_lo_ = lo;
    last_hi_ = hi;
    last_look_had_edge_ = edge;
}

void ClockWatch::bit_written(std::uint64_t t)
{
    bit_in_last_pass_ = true;
    if (before_lo_ != NONE && t - before_lo_ > latest_bit_) latest_bit_ = t - before_lo_;
}

void ClockWatch::restart()
{
    const Baseline now = baseline();
    if (now.levels > kept_.levels) kept_ = now;
    last_lo_ = last_hi_ = before_lo_ = NONE;
    edge_hi_ = edge_before_lo_ = first_hi_ = first_before_lo_ = NONE;
    levels_ = 0;
    last_look_had_edge_ = bit_in_last_pass_ = false;
}

ClockWatch::Baseline ClockWatch::baseline() const
{
    Baseline b = kept_;
    // More levels than kept_ means at least one, so the edge times used here are set, not NONE.
    if (levels_ > b.levels) {
        b.levels = levels_;
        b.span_low = edge_before_lo_ > first_hi_ ? edge_before_lo_ - first_hi_ : 0;
        b.span_high = edge_hi_ - first_before_lo_;
    }
    return b;
}

std::uint64_t ClockWatch::half_low_ns() const
{
    const Baseline b = baseline();
    return b.levels ? b.span_low / b.levels : 0;
}

std::uint64_t ClockWatch::half_high_ns() const
{
    const Baseline b = baseline();
    // Rounded up to stay an upper bound: a span of 1001 over 4 levels gives 251, not 250.
    return b.levels ? (b.span_high + b.levels - 1) / b.levels : 0;
}

ClockWatch::Verdict ClockWatch::verdict(bool final) const
{
    const Baseline b = baseline();
    if (b.levels < (final ? MIN_FINAL_LEVELS : MIN_LEVELS)) return Verdict::sound;
    const std::uint64_t low = half_low_ns(), high = half_high_ns();
    if (busiest_pass_ != NONE && low <= busiest_pass_) return Verdict::clock_too_fast;
    // With bounds 480 and 520, a level of 520, a gap of 961 without an edge or one of 1441 with an
    // edge is enough.
    if (longest_level_ >= high || gap_without_edge_ > 2 * low || gap_with_edge_ > 3 * low) return Verdict::edges_missed;
    if (latest_bit_ > low) return Verdict::bit_late;
    return Verdict::sound;
}

}  // namespace backside
